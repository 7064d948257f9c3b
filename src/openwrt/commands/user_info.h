#pragma once

#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "openwrt/commands/invocation.h"

namespace nimbo {

class NimboCore;

/// The account as its panel reports it. The query socket answers with this too. The application
/// settings must be loaded: a middleware refuses requests that are made without them.
Json cmd_user_info(NimboCore& core, const std::string& data_dir, std::stop_token stop = {});

Json run_user_info(const Invocation& call);

/// Forgets the stored login when the error `code` says that the panel has ended `rejected_session`.
/// A login that has been stored since then stays. Takes "config.lock".
void clear_rejected_session(const std::string& data_dir, std::string_view code,
                            std::string_view rejected_session);

}  // namespace nimbo
