#include "engine/engine_type.h"

#include <algorithm>
#include <utility>

namespace nimbo {
namespace {

struct Names {
  std::string_view display;
  std::string_view type;
  std::string_view executable;
};

// In the order of EngineType.
constexpr Names kNames[] = {
    {"sing-box", "SingBox", "sing-box"},
    {"Xray", "Xray", "xray"},
    {"mihomo", "Mihomo", "mihomo"},
};

constexpr EngineType kAvailable[] = {EngineType::Mihomo};

const Names& names_of(EngineType kind) { return kNames[std::to_underlying(kind)]; }

}  // namespace

std::string_view to_string(EngineType kind) { return names_of(kind).display; }
std::string_view engine_type_name(EngineType kind) { return names_of(kind).type; }
std::string_view engine_executable_name(EngineType kind) { return names_of(kind).executable; }

std::span<const EngineType> available_engines() { return kAvailable; }

bool is_engine_available(EngineType kind) { return std::ranges::count(kAvailable, kind) != 0; }

}  // namespace nimbo
