"""Geo data, the ASN database and WARP registration, against HTTPS hosts under their real names."""

import base64
import json

from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from lab import Response, cut_off, driver, hang
from lab.geo_data import DIR, DIRECT, MIRRORS, WEB_PAGE, downloads, geo_host, holds, manifest, names

UPDATED = ["geosite-cn.mrs", "geoip-cn.mrs", "geoip.metadb"]


def run(lab, *words):
    return json.loads(lab.run(driver("asset_driver"), *words).stdout)


def test_update_takes_the_mirror_that_answers_and_outlasts_an_engine_start(sandbox):
    geo_host(sandbox, MIRRORS[0]).trusted = False
    geo_host(sandbox, MIRRORS[2])
    for leftover in "geoip-cn.srs", "Country.mmdb", "geoip.metadb.99999.downloading":
        sandbox.write(f"{DIR}/{leftover}", "x")

    outcome = run(sandbox, "update", DIR)
    saved = manifest(sandbox)
    assert outcome == {
        "error": None, "last_error": "", "completed": 3, "percents": [0, 0, 33, 66],
        "running": False, "last_update_ms": saved["assets"]["geoip.metadb"]["updated_at_ms"]}
    assert saved["preferredMirror"] == f"https://{MIRRORS[2]}/https://{DIRECT}"
    assert all(holds(sandbox, name) for name in UPDATED)
    assert names(sandbox) == sorted([*UPDATED, "geosite-category-ads-all.mrs", "geodata_meta.json"])


def test_engine_start_fetches_the_asn_database_once(sandbox):
    preferred = f"https://{MIRRORS[1]}/https://{DIRECT}"
    sandbox.write(f"{DIR}/geodata_meta.json", json.dumps({"preferredMirror": preferred}))
    bad, good = geo_host(sandbox, MIRRORS[1], {"ASN.mmdb": WEB_PAGE}), geo_host(sandbox, DIRECT)
    assert run(sandbox, "ensure", DIR, 60_000) == [[], []]
    assert len(downloads(bad)) == len(downloads(good)) == 1 and holds(sandbox, "ASN.mmdb")
    assert manifest(sandbox)["preferredMirror"] == f"https://{DIRECT}"


def test_engine_start_backs_off_after_a_failure(sandbox):
    site = geo_host(sandbox, DIRECT, {"ASN.mmdb": WEB_PAGE})
    assert run(sandbox, "ensure", DIR, 60_000) == [["ASN.mmdb"]] * 2
    assert len(downloads(site)) == 1


def test_engine_start_gives_up_when_its_budget_is_spent(sandbox):
    hosts = [geo_host(sandbox, name, {"ASN.mmdb": hang}) for name in MIRRORS]
    assert run(sandbox, "ensure", DIR, 500) == [["ASN.mmdb"]] * 2
    assert sum(len(downloads(host)) for host in hosts) <= 1


def test_warp_registration(sandbox):
    service = sandbox.web_host("api.cloudflareclient.com")
    service.serve("/v0a4005/reg", {"token": "t", "config": {
        "client_id": "AQID", "interface": {"addresses": {}}, "peers": [{"public_key": "peer"}]}})

    account = run(sandbox, "warp")
    private = X25519PrivateKey.from_private_bytes(base64.b64decode(account.pop("private_key")))
    public = private.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    assert account == {"peer_public_key": "peer", "reserved": [1, 2, 3], "token": "t"}
    (request,) = service.requests
    assert request.secure and request.method == "POST"
    assert request.headers["CF-Client-Version"] == "a-6.30-3596"
    assert base64.b64decode(request.json["key"]) == public

    for answer, error in [(Response(status=429), "WARP 注册失败: HTTP 429 Too Many Requests"),
                          (cut_off("{}" * 9), "读取响应失败: ")]:
        service.serve("/v0a4005/reg", answer)
        assert run(sandbox, "warp")["error"].startswith(error)
    service.trusted = False
    assert run(sandbox, "warp")["error"].startswith("WARP 注册请求失败: ")
