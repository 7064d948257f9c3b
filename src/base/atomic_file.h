#pragma once

// The one way a file is replaced: a temporary file beside it is written, synced and renamed. A
// reader, or a power cut, finds the old content or the new.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/descriptor.h"

namespace nimbo {

struct WriteError {
  enum class Step { Create, Write, Chmod, Sync, Rename };

  Step step;
  std::string path;
  IoError cause;

  /// "rename /a/b: Read-only file system"
  std::string to_string() const;
};

template <typename T>
using WriteResult = Result<T, WriteError>;

struct WriteOptions {
  mode_t mode = 0600;          ///< Exactly; the umask does not apply.
  std::string temporary_path;  ///< Empty: "{path}.tmp.{process id}.{counter}".
  bool replace = true;  ///< False: an existing file stays, and the rename fails with `EEXIST`.
};

/// A file written in pieces. Unless `commit` succeeds, nothing of it remains.
class AtomicFile {
 public:
  static WriteResult<AtomicFile> create(std::string path, WriteOptions options = {});

  AtomicFile(AtomicFile&&) noexcept = default;
  ~AtomicFile();

  WriteResult<void> write(std::string_view bytes);
  WriteResult<void> commit();

  /// Where what has been written can be checked before the commit.
  const std::string& temporary_path() const { return options_.temporary_path; }

 private:
  AtomicFile(std::string path, WriteOptions options, UniqueFd file);

  std::string path_;
  WriteOptions options_;
  UniqueFd file_;  // Open for as long as the temporary file is ours to remove.
};

WriteResult<void> write_file_atomically(const std::string& path, std::string_view bytes,
                                        WriteOptions options = {});

/// Spares the flash when the file already holds these bytes. Says whether it wrote.
WriteResult<bool> write_file_if_changed(const std::string& path, std::string_view bytes,
                                        WriteOptions options = {});

/// Removes what killed writers have left: the files "{prefix}{process id}", with or without a
/// counter, whose process is gone. Only a writer that names its own temporary file has to call it.
void remove_abandoned_temporaries(const std::string& prefix);

}  // namespace nimbo
