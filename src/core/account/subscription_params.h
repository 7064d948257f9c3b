#pragma once

#include <span>
#include <string>
#include <vector>

namespace nimbo {

/// The addresses, each with the `params` ("flag=meta") that are not blank added to its query. An
/// empty address stays empty.
std::vector<std::string> append_subscription_params(std::vector<std::string> urls,
                                                    std::span<const std::string> params);

}  // namespace nimbo
