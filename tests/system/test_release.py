"""What script/release makes, on a router that has next to nothing. See `script/test --release`."""

import json
import shutil
from pathlib import Path

import pytest
from lab import seed_nodes, wait_until
from lab.locations import EMULATOR, EXECUTABLE
from operator_site import publish_settings

PACKAGE = EXECUTABLE.with_name("nimbo-openwrt.tar.gz")
CA_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"

pytestmark = pytest.mark.skipif(not PACKAGE.exists(), reason="needs a release")


def test_it_fits_on_a_routers_flash():
    assert EXECUTABLE.stat().st_size <= 9_000_000


def test_it_signs_in_from_a_root_with_only_busybox_certificates_and_a_resolver(lab):
    root = "/run/bare"
    files = {"/nimbo-openwrt": EXECUTABLE, "/bin/busybox": shutil.which("busybox"),
             CA_BUNDLE: lab.path(CA_BUNDLE), "/etc/resolv.conf": lab.path("/etc/resolv.conf")}
    if EMULATOR:
        files["/emulator"] = EMULATOR
    for path, source in files.items():
        lab.write(root + path, Path(source).read_bytes(), mode=0o755)

    def nimbo(*arguments, stdin=""):
        launcher = ["chroot", root, *(["/emulator"] if EMULATOR else [])]
        call = lab.run(*launcher, "/nimbo-openwrt", *arguments, stdin=stdin)
        assert json.loads(call.stdout)["ok"], str(call)
        return json.loads(call.stdout)["data"]

    panel = lab.panel()
    publish_settings(lab, panel)
    nimbo("login", "-e", panel.account.email, "--password-stdin", stdin=panel.account.password)
    assert [node["name"] for node in nimbo("nodes")["nodes"]] == [node.name for node in panel.nodes]


@pytest.mark.skipif(bool(EMULATOR), reason="the service starts the executable without an emulator")
def test_it_updates_itself_from_its_own_package_and_the_service_is_restarted(lab):
    def starts():
        return lab.events().count(("evt_proxy_started", []))

    lab.write(lab.executable, EXECUTABLE.read_bytes() + b"the version before", mode=0o755)
    seed_nodes(lab)
    lab.run("/etc/init.d/openwrt", "start")
    wait_until(lambda: starts() == 1)
    site = lab.web_host("downloads.example.com")
    url = site.serve("/package", PACKAGE.read_bytes())
    site.serve("/package.sha256", Path(f"{PACKAGE}.sha256").read_text())

    assert lab.ok("update-apply", "--url", url, "--version", "9.0")["restarted"]
    assert lab.ok("update-progress")["status"] == "done"
    assert lab.path(lab.executable).read_bytes() == EXECUTABLE.read_bytes()
    wait_until(lambda: starts() == 2 and lab.ok("status")["running"])
