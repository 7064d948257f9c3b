#pragma once

// A router that nobody has signed in to yet is started again by procd every 15 s, for as long as
// that lasts. The run log is on flash: it tells of the first wait, and the system log, which
// lives in memory, of every one. What marks the first is kept in the temporary directory, in
// memory too, so that a reboot or a start that found the router configured makes the next wait a
// first one again.

#include <string>

namespace nimbo {

/// Keeps the run log's lines back until the start knows whether it only waits again.
void hold_start_log();

/// The start has found the router configured: the lines held so far are written.
void end_login_wait(const std::string& data_dir);

/// The start waits for a login. Logs it once for all the waits in a row.
void tell_of_login_wait(const std::string& data_dir);

}  // namespace nimbo
