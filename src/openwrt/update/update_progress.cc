#include "openwrt/update/update_progress.h"

#include "base/atomic_file.h"
#include "base/environment.h"
#include "base/files.h"
#include "base/json.h"

namespace nimbo {
namespace {

Json plain_progress(int percent, std::string_view status, std::string_view message) {
  return {{"message", message}, {"percent", percent}, {"status", status}};
}

void publish(const Json& progress) {
  std::ignore = write_file_atomically(update_progress_path(), dump_json(progress));
}

}  // namespace

std::string update_progress_path() {
  return join_path(temp_directory(), "openwrt.update_progress");
}

void write_update_progress(int percent, std::string_view status, std::string_view key,
                           const std::vector<std::string>& params) {
  Json progress = plain_progress(percent, status, key);
  progress["message_code"] = key;
  progress["message_params"] = params;
  publish(progress);
}

void write_update_failure(const UpdateError& error) {
  if (const auto* coded = std::get_if<CoreError>(&error)) {
    write_update_progress(0, "error", coded->code, coded->params);
  } else {
    publish(plain_progress(0, "error", std::get<std::string>(error)));
  }
}

Json read_update_progress() {
  const std::string text = read_owned_file(update_progress_path()).value_or("");
  return parse_json(text).value_or(plain_progress(0, "idle", ""));
}

}  // namespace nimbo
