#pragma once

// The short history that the user sees, in "events.log". Any process may append; a failure to do so
// is not reported.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nimbo {

std::string event_log_path(const std::string& data_dir);

/// `key` is one of event_texts.cc, and `params` fill its template.
void event_log_info(const std::string& data_dir, std::string_view key,
                    std::vector<std::string> params = {});
void event_log_warn(const std::string& data_dir, std::string_view key,
                    std::vector<std::string> params = {});

/// The last `count` lines, oldest first. They may hold any bytes.
std::vector<std::string> event_log_tail(const std::string& data_dir, uint64_t count);

/// Now, at UTC+8 whatever the router's zone: "2026-01-31 23:59:59".
std::string event_time_text();

}  // namespace nimbo
