#include "core/engine_control/refusal_words.h"

#include "base/json.h"
#include "base/text.h"
#include "net/answer_limits.h"

namespace nimbo {

std::string refusal_reason(std::string_view refusal) {
  static constexpr std::string_view kMessage[] = {"message"};
  static constexpr JsonLimits kLimits = [] {
    JsonLimits limits = kEngineAnswerLimits;
    limits.kept_keys = kMessage;
    return limits;
  }();
  const std::string_view text = trim(refusal);
  if (text.starts_with('{')) {
    if (const auto answer = parse_json(text, kLimits); answer && answer->is_object()) {
      if (const auto message = answer->find("message");
          message != answer->end() && message->is_string())
        return message->get<std::string>();
    }
  }
  return std::string(text);
}

std::optional<std::pair<size_t, std::string_view>> numbered_refusal(std::string_view reason,
                                                                    std::string_view key) {
  const auto rest = strip_prefix(reason, key);
  const auto parts = rest ? split_once(*rest, ": ") : std::nullopt;
  const auto at = parts ? parse_digits<size_t>(parts->first) : std::nullopt;
  if (!at) return std::nullopt;
  return std::pair(*at, parts->second);
}

std::optional<std::pair<std::string_view, std::string_view>> indexed_refusal(
    std::string_view reason, std::string_view key) {
  if (!reason.starts_with(key)) return std::nullopt;
  const auto parts = split_once(reason.substr(key.size()), "]");
  if (!parts || !parse_digits<size_t>(parts->first)) return std::nullopt;
  return parts;
}

}  // namespace nimbo
