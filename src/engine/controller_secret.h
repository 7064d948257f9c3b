#pragma once

// The secret of the engines' controllers. A LAN client of the mixed port can ask the engine to
// connect to loopback, and so reach the controller: only the secret keeps it out.

#include <string>
#include <string_view>

namespace nimbo {

/// "{data_dir}/.controller_secret"
std::string controller_secret_path(std::string_view data_dir);

/// The data directory's secret: 64 hexadecimal digits from 32 random bytes of the kernel, made on
/// first use and kept in a file of mode 0600, which a link cannot stand in for. Every process of
/// the directory reads the same one. When it can be neither read nor kept, one for this process.
std::string load_controller_secret(std::string_view data_dir);

/// Process-wide, because every configuration and every controller request of the process carry it:
/// the data directory is named once it is known, and its secret is read when a configuration or a
/// request first needs it, so that a command that asks no engine reads nothing. Thread-safe.
void use_controller_secret_of(std::string data_dir);
/// The secret itself, in place of a directory's.
void use_controller_secret(std::string secret);
/// Empty until a directory or a secret is given.
std::string controller_secret();

}  // namespace nimbo
