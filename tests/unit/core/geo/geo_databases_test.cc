#include "core/geo/geo_databases.h"

#include "core/nimbo_core.h"
#include "core/pre_proxy/pre_proxy.h"
#include "core/settings/app_settings.h"
#include "support/assertions.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace nimbo {
namespace {

TEST(GeoDatabases, BothDownloadsTakeThePreProxy) {
  for (const auto download :
       {&GeoDatabases::geodata_update_blocking, &GeoDatabases::asn_db_download}) {
    const TempDir dir;
    NimboCore core(dir.path());
    const HttpServer proxy;
    core.pre_proxy().apply_preproxy_settings(
        {.enabled = true, .nodes = {R"({"name":"a","type":"ss","server":"s","port":1})"}});
    core.pre_proxy().mark_integrated(proxy.port());

    EXPECT_FALSE((core.geo_databases().*download)());
    EXPECT_THAT(proxy.requests(),
                testing::Contains(testing::Field(&ServedRequest::target, "github.com:443")));
  }
}

}  // namespace
}  // namespace nimbo
