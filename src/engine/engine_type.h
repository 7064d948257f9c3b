#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace nimbo {

enum class EngineType : uint8_t { SingBox, Xray, Mihomo };

/// "sing-box", "Xray" or "mihomo".
std::string_view to_string(EngineType kind);
/// "SingBox", "Xray" or "Mihomo".
std::string_view engine_type_name(EngineType kind);
/// "sing-box", "xray" or "mihomo".
std::string_view engine_executable_name(EngineType kind);

/// The kinds that this build can run, best first. Never empty.
std::span<const EngineType> available_engines();
bool is_engine_available(EngineType kind);

}  // namespace nimbo
