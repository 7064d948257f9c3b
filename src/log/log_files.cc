#include "log/log_files.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/files.h"
#include "base/format.h"
#include "base/operator_values.h"
#include "base/redact.h"
#include "base/text.h"
#include "log/log_record.h"

namespace nimbo {
namespace {

std::string redacted_records(std::string_view file_content) {
  std::string text;
  for (const std::string_view line : split_lines(file_content)) {
    if (const auto record = decode_log_record(line))
      text += redact_key_values(redact_text(*record)) + '\n';
  }
  return text;
}

}  // namespace

std::vector<std::string> list_log_files(const std::string& directory) {
  std::vector<std::string> paths;
  for (const std::string& name :
       list_real_directory(directory).value_or(std::vector<std::string>{})) {
    if (name.ends_with(".log") || log_volume_number(name)) paths.push_back(directory + "/" + name);
  }
  std::ranges::sort(paths, {}, [](std::string_view path) {
    return std::pair(path.substr(0, path.rfind(".log")),
                     log_volume_number(path).value_or(UINT32_MAX));
  });
  return paths;
}

std::optional<uint32_t> log_volume_number(std::string_view path) {
  const auto halves = rsplit_once(path, ".log.");
  return halves ? parse_digits<uint32_t>(halves->second) : std::nullopt;
}

TextResult<std::string> export_log(const std::string& path) {
  const IoResult<std::string> current = read_file(path);
  if (!current) return fail(fmt::format("read {}: {}", path, current.error()));

  std::string text;
  const std::vector<std::string> files = list_log_files(std::string(parent_path(path)));
  const auto own = std::ranges::find(files, file_name(path), file_name);
  if (own != files.begin() && own != files.end())
    text = redacted_records(read_file(own[-1]).value_or(""));
  text += redacted_records(*current);
  if (text.empty()) return text;

  const std::string encrypted = TRY(aes_cbc_encrypt(text, operator_storage_key()));
  return base64_encode(encrypted);
}

}  // namespace nimbo
