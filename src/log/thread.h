#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace nimbo {

/// Starts a named thread whose handle asks it to stop and joins it. An exception from `body` is
/// logged and ends only that thread. Throws `std::system_error` when there is no thread to be had.
std::jthread start_thread(std::string name, std::move_only_function<void(std::stop_token)> body);

}  // namespace nimbo
