#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.h"
#include "base/result.h"

// A store is one JSON document in a file, under the storage cipher. A plain one is read too.

namespace nimbo {

enum class StoreFault { Missing, Unreadable, Undecryptable, Unparsable };

struct StoreError {
  StoreFault fault = StoreFault::Missing;
  /// Fit for a log line: it quotes nothing of the content.
  std::string text;
};

/// The decrypted text, for a caller with a parser of its own. Never changes the file.
Result<std::string, StoreError> read_encrypted_text(const std::string& path);

/// The document. Never changes the file.
Result<Json, StoreError> load_encrypted_json(const std::string& path);

/// Encrypts a JSON text and puts it in place with `write_encrypted_state`. A file that already
/// holds this text is left untouched; one that `load_encrypted_json` refuses is first moved aside.
Result<void> save_encrypted_json(const std::string& path, std::string_view json_text);

/// Encrypts a text and puts it in place, whatever the file held. `step` names the encryption in the
/// log, should it fail.
Result<void> write_encrypted_text(const std::string& path, std::string_view text,
                                  std::string_view step);

/// Replaces the file atomically, with mode 0600, by bytes that the caller has encrypted. Fails
/// with "internal_unexpected" after logging the cause.
Result<void> write_encrypted_state(const std::string& path, std::string_view bytes);

/// Renames an unusable store to "<path>.bak.<Unix milliseconds>" and returns that path.
TextResult<std::string> move_store_aside(const std::string& path);

}  // namespace nimbo
