#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_fwd.h"
#include "base/result.h"

namespace nimbo {

struct YamlMember;

/// One immutable value of a YAML document. A scalar keeps the text it was written with, so the
/// reader, not the parser, decides whether `0123` is a number or a password. Copies share their
/// children. Asking a value for what it is not gives nothing, so look-ups chain safely:
/// `proxy["ws-opts"]["path"].text()`.
class YamlNode {
 public:
  YamlNode() = default;  ///< Null.
  /// An unquoted scalar: null, a boolean or a number when its text spells one (YAML 1.2).
  static YamlNode plain(std::string text);
  /// A scalar that is a string whatever it spells.
  static YamlNode quoted(std::string text);
  static YamlNode sequence(std::vector<YamlNode> items);
  /// Of members with one key, the last value stays, in the place of the first.
  static YamlNode mapping(std::vector<YamlMember> members);

  bool is_null() const;
  bool is_sequence() const;
  bool is_mapping() const;

  /// Empty unless this is a sequence.
  std::span<const YamlNode> items() const;
  /// In document order; empty unless this is a mapping.
  std::span<const YamlMember> members() const;
  /// The member's value, or null. Takes time linear in the size of the mapping.
  const YamlNode& operator[](std::string_view key) const;

  /// Any scalar but null, exactly as it was written.
  std::optional<std::string_view> text() const;

  /// The typed readers are strict: `"1"` is no number, and `1` is no string. Digits with a leading
  /// zero are a string.
  std::optional<std::string_view> as_string() const;
  std::optional<bool> as_bool() const;
  std::optional<int64_t> as_integer() const;
  /// An integer or a finite decimal fraction.
  std::optional<double> as_number() const;

 private:
  struct Plain {
    std::string text;
  };
  using Items = std::shared_ptr<const std::vector<YamlNode>>;
  using Members = std::shared_ptr<const std::vector<YamlMember>>;

  std::variant<std::monostate, Plain, std::string, Items, Members> value_;
};

struct YamlMember {
  std::string key;
  YamlNode value;
};

/// What a document may make the reader build.
struct YamlLimits {
  /// About the bytes that the document takes with every alias and `<<` written out, as a reader
  /// that walks or converts the tree meets them: each value counts 40 bytes, and a scalar its text
  /// besides.
  size_t max_weight = 48 * 1024 * 1024;
  size_t max_mapping_members = SIZE_MAX;  ///< Those merged by `<<` included.
  /// Of a mapping at the top only these members (and `<<`) are built. The others are checked as
  /// thoroughly and passed over, so that a long section that no one reads costs no memory; an
  /// anchor within them is still built for the aliases that name it. Empty builds them all.
  std::span<const std::string_view> kept_keys;
};

/// Reads the first document of `text`; null when there is none. Aliases and `<<` merge keys are
/// resolved. Fails on bad syntax, on bytes that are not UTF-8, and on a document that, with its
/// aliases expanded, nests deeper than 128 levels or passes a limit. The error gives a position
/// and quotes nothing of the document.
TextResult<YamlNode> parse_yaml(std::string_view text, const YamlLimits& limits = {});

/// Whether an error of `parse_yaml` tells of a document over `max_weight` or `max_mapping_members`.
bool is_over_yaml_limits(std::string_view error);

/// Scalars get the types that the strict readers give them.
Json yaml_to_json(const YamlNode& node);
OrderedJson yaml_to_ordered_json(const YamlNode& node);

/// JSON is YAML, so one reader can serve documents of both kinds.
YamlNode yaml_from_json(const Json& value);

}  // namespace nimbo
