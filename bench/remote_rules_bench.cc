// From the cached body of a rule source to the engine's configuration.

#include <cstdlib>

#include "bench.h"
#include "config/extra_hosts.h"
#include "config/generator.h"
#include "core/nimbo_core.h"
#include "core/remote_rules/remote_rules.h"
#include "core/settings/settings.h"
#include "engine/engine_context.h"
#include "sample_nodes.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

enum class Owner { User, Operator };

/// A router with one source of `count` rules: the user's plain list, or the operator's template.
class Router {
 public:
  Router(Owner owner, int count) {
    std::string body = owner == Owner::User ? "" : "rules:\n";
    for (int n = 0; n < count; ++n) {
      body += owner == Owner::User ? fmt::format("host{}.example\n", n)
                                   : fmt::format("  - DOMAIN,host{}.example,DIRECT\n", n);
    }
    server_.on("/", HttpReply::ok(std::move(body)));
    if (owner == Owner::User) {
      core_.remote_rules().add(server_.url("/"), "direct", "").value();
    } else {
      core_.settings().apply({.clash_rules_urls = {{.url = server_.url("/")}}});
    }
  }

  void generate() {
    core_.remote_rules().refresh_remote_rule_snapshot();
    const std::string config = generator_.generate(bench::make_nodes(3, false), {}).value();
    if (!config.contains("host9999.example")) std::abort();
  }

 private:
  TempDir dir_;
  HttpServer server_;
  NimboCore core_{dir_.path()};
  ExtraHosts extra_hosts_;
  MihomoGenerator generator_{core_.engine_context().remote_rules, extra_hosts_};
};

void report_scaling(std::string_view name, Owner owner) {
  Router large(owner, 100'000);
  Router small(owner, 10'000);
  bench::report(name, bench::time_ratio([&] { large.generate(); }, [&] { small.generate(); }, 7),
                12);
}

}  // namespace
}  // namespace nimbo

int main() {
  nimbo::report_scaling("a user's list: 100,000 rules against 10,000", nimbo::Owner::User);
  nimbo::report_scaling("the operator's template: 100,000 rules against 10,000",
                        nimbo::Owner::Operator);
}
