#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/child.h"
#include "base/files.h"
#include "base/format.h"
#include "base/text.h"

namespace nimbo {
namespace {

using Step = WriteError::Step;

std::unexpected<WriteError> fail_at(Step step, const std::string& path, IoError cause = {}) {
  return fail(WriteError{step, path, cause});
}

std::string unique_temporary_path(const std::string& prefix) {
  static std::atomic<unsigned> counter = 0;
  return fmt::format("{}{}.{}", prefix, ::getpid(), counter++);
}

IoResult<void> rename_without_replacing(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) < 0) return fail_errno();
  ::unlink(from.c_str());
  return {};
}

std::string directory_of(const std::string& path) { return join_path(parent_path(path), "."); }

// Makes a rename last. Not every file system can, and the file itself is whole either way.
void sync_directory_of(const std::string& path) {
  const auto directory = open_file(directory_of(path), O_RDONLY | O_DIRECTORY);
  if (directory) ::fsync(directory->get());
}

}  // namespace

std::string WriteError::to_string() const {
  constexpr std::string_view kSteps[] = {"create", "write", "chmod", "sync", "rename"};
  return fmt::format("{} {}: {}", kSteps[std::to_underlying(step)], path, cause);
}

WriteResult<AtomicFile> AtomicFile::create(std::string path, WriteOptions options) {
  std::string& temporary = options.temporary_path;
  if (temporary.empty()) {
    const std::string prefix = path + ".tmp.";
    remove_abandoned_temporaries(prefix);
    temporary = unique_temporary_path(prefix);
  }

  // Whatever has that name is a dead process's leftover, or a link that must not be followed.
  ::unlink(temporary.c_str());
  IoResult<UniqueFd> file = open_file(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) return fail_at(Step::Create, temporary, file.error());
  return AtomicFile(std::move(path), std::move(options), *std::move(file));
}

AtomicFile::AtomicFile(std::string path, WriteOptions options, UniqueFd file)
    : path_(std::move(path)), options_(std::move(options)), file_(std::move(file)) {}

AtomicFile::~AtomicFile() {
  if (file_) ::unlink(temporary_path().c_str());
}

WriteResult<void> AtomicFile::write(std::string_view bytes) {
  const IoResult<void> written = write_all(file_.get(), bytes);
  if (!written) return fail_at(Step::Write, temporary_path(), written.error());
  return {};
}

WriteResult<void> AtomicFile::commit() {
  if (::fchmod(file_.get(), options_.mode) < 0) return fail_at(Step::Chmod, temporary_path());
  if (::fsync(file_.get()) < 0) return fail_at(Step::Sync, temporary_path());

  const auto rename = options_.replace ? rename_file : rename_without_replacing;
  const IoResult<void> renamed = rename(temporary_path(), path_);
  if (!renamed) return fail_at(Step::Rename, path_, renamed.error());
  file_.reset();
  sync_directory_of(path_);
  return {};
}

WriteResult<void> write_file_atomically(const std::string& path, std::string_view bytes,
                                        WriteOptions options) {
  AtomicFile file = TRY(AtomicFile::create(path, std::move(options)));
  TRY(file.write(bytes));
  return file.commit();
}

WriteResult<bool> write_file_if_changed(const std::string& path, std::string_view bytes,
                                        WriteOptions options) {
  if (const auto current = read_file(path, bytes.size()); current && *current == bytes)
    return false;
  TRY(write_file_atomically(path, bytes, std::move(options)));
  return true;
}

void remove_abandoned_temporaries(const std::string& prefix) {
  const std::string directory = directory_of(prefix);
  for (const std::string& name : list_directory(directory).value_or(std::vector<std::string>{})) {
    const std::string_view numbers = strip_prefix(name, file_name(prefix)).value_or("");
    const auto pid = parse_integer<pid_t>(numbers.substr(0, numbers.find('.')));
    if (pid > 0 && !process_exists(*pid)) std::ignore = remove_file(join_path(directory, name));
  }
}

}  // namespace nimbo
