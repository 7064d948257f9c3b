// Whatever a rule source holds, it can be inspected, previewed and taken for the operator's.

#include <cstdlib>

#include "base/bytes.h"
#include "base/text.h"
#include "core/remote_rules/dns_servers.h"
#include "core/remote_rules/inspection.h"
#include "core/remote_rules/operator_rules.h"
#include "core/settings/app_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nimbo;
  const std::string body(as_chars(data, size));
  for (const std::string& server : extract_dns_servers(body)) {
    if (server.empty() || !body.contains(server)) std::abort();
  }
  if (split_lines(preview_content_sample(body)).size() > 3001) std::abort();

  // A source that is named twice adds nothing the second time.
  OperatorRules rules;
  rules.add({.mode = "merge", .priority = "low"}, body);
  const std::string once = rules.compose().value_or(RemoteRuleDoc()).body;
  rules.add({.mode = "merge", .priority = "high"}, body);
  if (rules.compose().value_or(RemoteRuleDoc()).body != once) std::abort();
  return 0;
}
