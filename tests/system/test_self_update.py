"""The executable replaces itself from a package, and whatever happens the router keeps one that runs."""

import gzip
import hashlib
import io
import json
import signal
import tarfile
import time
from pathlib import Path

import pytest
from lab import Response, cut_off, hang, held_back, redirect, sanitizers, wait_until
from lab.locations import EXECUTABLE
from router_driver import ROUTER_DRIVER, call

URL = "https://downloads.example.com/package"
MIB = 1 << 20


@pytest.fixture(scope="module")
def old(tmp_path_factory):
    """The executable under test, which is also what the packages hold."""
    return sanitizers.packable(EXECUTABLE, tmp_path_factory.mktemp("old"))


@pytest.fixture(scope="module")
def new(old):
    return old + b"the next version"


@pytest.fixture(scope="module")
def engine(old):
    """It passes for an executable, and is never run."""
    return old[:MIB]


@pytest.fixture
def site(sandbox, old):
    sandbox.write(sandbox.executable, old, mode=0o755)
    return sandbox.web_host("downloads.example.com")


def archive(members):
    """A gzipped tar of {name: content}; a text as the content is the target of a link."""
    packed = io.BytesIO()
    with tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, content in members.items():
            member = tarfile.TarInfo(name)
            if isinstance(content, str):
                member.type, member.linkname = tarfile.SYMTYPE, content
                tar.addfile(member)
            else:
                member.size = len(content)
                tar.addfile(member, io.BytesIO(content))
    return gzip.compress(packed.getvalue(), compresslevel=0)


def publish(site, package):
    site.serve("/package", package)
    site.serve("/package.sha256", hashlib.sha256(package).hexdigest().upper() + "  package\r\n")


def apply(lab):
    return lab.nimbo("update-apply", "--url", URL, "--version", "9.0")


def start_applying(lab):
    return lab.start(lab.executable, "update-apply", "--url", URL, "--version", "9.0")


def installed(lab):
    """The digests of the executable and of whatever an update has left beside it."""
    return [digest(file.read_bytes()) for file in lab.path("/usr/bin").glob("nimbo-openwrt*")]


def digest(content):
    return hashlib.sha256(content).hexdigest()


def test_a_single_executable_is_installed(sandbox, site, new):
    assert sandbox.ok("update-progress") == {"message": "", "percent": 0, "status": "idle"}
    publish(site, new)

    assert apply(sandbox)["data"] == {"app_binary": sandbox.executable, "engine_updated": False,
                                      "restarted": False, "sha256_verified": True, "version": "9.0"}
    assert installed(sandbox) == [digest(new)]
    assert sandbox.ok("update-progress") == {"message": "luci_upd_done", "percent": 100, "status": "done",
                                             "message_code": "luci_upd_done", "message_params": []}
    assert "Accept-Encoding" not in site.requests[0].headers


def test_an_archive_brings_the_engine_and_its_names_are_never_paths(sandbox, site, new, engine):
    publish(site, archive({"nimbo-openwrt": b"superseded", "../../etc/nimbo-openwrt": new,
                           "/etc/mihomo": engine, "link/mihomo": "/etc/passwd", "/etc/planted": b"x"}))

    assert apply(sandbox)["data"]["engine_updated"]
    assert installed(sandbox) == [digest(new)]
    assert sandbox.settings()["binary_path"] == "/etc/openwrt/mihomo/mihomo"
    assert digest(sandbox.path("mihomo/mihomo").read_bytes()) == digest(engine)
    assert not any(sandbox.path(f"/etc/{name}").exists() for name in ["nimbo-openwrt", "mihomo", "planted"])


def test_a_bad_package_changes_nothing(sandbox, site, old, new, engine):
    def refused(expected):
        envelope = apply(sandbox)
        assert not envelope["ok"] and envelope["error"].startswith(expected), envelope
        progress = sandbox.ok("update-progress")
        assert progress["status"] == "error" and envelope["error"].startswith(progress["message"])
        assert installed(sandbox) == [digest(old)]

    for package, expected in [
        (b"", "luci_upd_empty_body"),
        (new[:1023], "downloaded payload too small (1023 bytes)"),
        ("\ufeff<HTML>".encode() + bytes(2000), "downloaded payload is HTML/XML"),
        (bytes(2000), "luci_bin_not_elf"),
        (archive({"nimbo-openwrt": new})[:-100], "luci_upd_decompress_failed"),
        (gzip.compress(bytes(16 * MIB)) * 17, "luci_upd_decompress_failed"),
        (archive({"mihomo": engine, "nimbo-openwrt.sig": new}), "luci_upd_missing_app"),
        (archive({"nimbo-openwrt": new, "mihomo": b"short"}), "luci_bin_too_small[5]"),
    ]:
        publish(site, package)
        refused(expected)

    for path, answer, expected in [
        ("/package", new[:-1], "sha256 mismatch"),
        ("/package", cut_off(new), "read body: "),
        ("/package", Response(status=404), "HTTP 404 Not Found"),
        ("/package", Response(b"x", headers={"Content-Length": 128 * MIB + 1}), "luci_upd_too_large[128]"),
        ("/package", held_back({"Content-Length": 128 * MIB + 1}), "luci_upd_too_large[128]"),
        ("/package", held_back({"Content-Length": 9}, status=404), "HTTP 404 Not Found"),
        ("/package", redirect(f"{site.http_url}/plain"), "get: "),
        ("/package.sha256", redirect(f"{site.http_url}/plain"), "luci_upd_no_sha256"),
        ("/package.sha256", "\n" + digest(new), "luci_upd_no_sha256"),
    ]:
        publish(site, new)
        site.serve(path, answer)
        refused(expected)
    assert all(request.secure for request in site.requests)


def test_an_oversized_or_bombed_package_is_refused_within_a_routers_memory(sandbox, site):
    """Neither the download nor what it unpacks to is ever held whole."""
    def endless(_):
        return Response(bytes(MIB) for _ in range(129))  # Without a length.

    for answer, package, expected in [
        (endless, b"", "luci_upd_oversize"),
        (None, gzip.compress(bytes(200 * MIB)), "luci_upd_decompress_failed"),
        (None, gzip.compress(bytes(64 * MIB)), "luci_bin_not_elf"),
        (None, gzip.compress(gzip.decompress(archive({"nimbo-openwrt": bytes(64 * MIB)}))),
         "luci_bin_not_elf"),
    ]:
        publish(site, package)
        if answer:
            site.serve("/package", answer)
        envelope, megabytes = sandbox.nimbo_peak("update-apply", "--url", URL, "--version", "9.0")
        assert envelope["error"] == expected
        if not sanitizers.built_in():  # They take memory of their own.
            assert megabytes < 24, expected
    assert installed(sandbox) == [digest(sandbox.path(sandbox.executable).read_bytes())]


def test_a_running_daemon_is_restarted_and_a_failed_restart_keeps_the_update(sandbox, site, old,
                                                                            tmp_path):
    # It plays the daemon, before and after the update.
    daemon = sanitizers.packable(Path(ROUTER_DRIVER), tmp_path)
    sandbox.write("/run/nimbo-openwrt", daemon, mode=0o755)
    running = sandbox.start("/run/nimbo-openwrt", "start")
    # Its controller answers before it diverts, as a real daemon's does.
    wait_until(lambda: call(sandbox, "firewall_table_exists") == "true")
    publish(site, daemon)

    assert apply(sandbox)["data"]["restarted"] and not running.running
    # It diverted, so the service starts it again.
    restarted = [sandbox.executable, "--data-dir", "/etc/openwrt", "start"]
    wait_until(lambda: restarted in sandbox.processes().values())

    sandbox.path(sandbox.executable).unlink()
    sandbox.write(sandbox.executable, old, mode=0o755)
    assert call(sandbox, "firewall_apply") == "ok"
    sandbox.write("/etc/init.d/openwrt", "#!/bin/sh\nexit 1\n", mode=0o755)
    assert apply(sandbox)["error"] == "luci_update_installed_restart_failed[luci_restart_initd_failed]"
    assert installed(sandbox) == [digest(daemon)]


def test_an_engine_with_no_place_to_go_holds_the_application_back(sandbox, site, old, new, engine):
    sandbox.write("mihomo", "a file where the directory belongs")
    publish(site, archive({"nimbo-openwrt": new, "mihomo": engine}))

    assert apply(sandbox)["error"] == "luci_upd_mkdir_failed[/etc/openwrt/mihomo]"
    assert installed(sandbox) == [digest(old)]


def test_only_https_is_asked(sandbox):
    for url, key in [("", "luci_update_url_empty"), ("HTTPS://a.test/", "luci_update_url_not_https")]:
        assert sandbox.nimbo("update-apply", "--url", url, "--version", "1")["error_code"] == key
    assert sandbox.ok("update-progress")["status"] == "idle"


def test_a_full_disk_keeps_the_old_executable(sandbox, site, old, new):
    sandbox.path("/run/flash").mkdir()
    sandbox.run("mount", "-t", "tmpfs", "-o", f"size={len(old) * 3 // 2}", "flash", "/run/flash")
    sandbox.executable = "/run/flash/nimbo-openwrt"
    sandbox.write(sandbox.executable, old, mode=0o755)

    for package, expected in [(new, "write tmp: "), (archive({"nimbo-openwrt": new}), "stage write ")]:
        publish(site, package)
        assert apply(sandbox)["error"].startswith(expected)
        assert [file.read_bytes() == old for file in sandbox.path("/run/flash").iterdir()] == [True]


def test_progress_is_seen_meanwhile_and_follows_no_link(sandbox, site, new):
    sandbox.write("/etc/victim", '{"secret": 1}')
    sandbox.path("/tmp/openwrt.update_progress").symlink_to("/etc/victim")
    assert sandbox.ok("update-progress")["status"] == "idle"
    publish(site, new)
    site.serve("/package.sha256", hang)

    start_applying(sandbox)
    wait_until(lambda: sandbox.ok("update-progress")["percent"] == 92)
    assert sandbox.read("/etc/victim") == '{"secret": 1}'


def test_kills_and_rival_updates_leave_a_whole_executable(sandbox, site, old, new):
    publish(site, archive({"nimbo-openwrt": new}))
    began = time.monotonic()
    rivals = [start_applying(sandbox) for _ in range(2)]
    assert [(rival.wait(), json.loads(rival.stdout)["ok"]) for rival in rivals] == [(0, True)] * 2
    duration = time.monotonic() - began

    for tenth in range(1, 11):
        sandbox.write(sandbox.executable, old, mode=0o755)
        update = start_applying(sandbox)
        time.sleep(duration * tenth / 10)
        update.send_signal(signal.SIGKILL)
        update.wait()
        assert digest(sandbox.path(sandbox.executable).read_bytes()) in {digest(old), digest(new)}
        sandbox.ok("update-progress")

    sandbox.write(f"{sandbox.executable}.stage.99999", "left by an update that was killed")
    assert apply(sandbox)["ok"]
    assert installed(sandbox) == [digest(new)]


def test_the_check_offers_this_processors_package_and_falls_back_on_the_cache(sandbox):
    config = sandbox.web_host("config.example.com")
    sandbox.env["NIMBO_CONFIG_URLS"] = f"{config.url}/settings"
    nothing = sandbox.ok("update-check")
    assert (nothing["latest"], nothing["message_code"]) == (None, "luci_update_stale_no_info")
    assert "url" not in nothing and nothing["engine_version"] == sandbox.engine_version()

    downloads = {"openwrt": "https://a.test/any", nothing["arch_key"]: URL}
    config.serve("/settings", {"apiSettings": {"urls": [{"url": config.url}]},
                               "updateInfo": {"latestVersion": "v2.10", "downloads": downloads}})
    fresh = sandbox.ok("update-check")
    assert (fresh["has_update"], fresh["url"], fresh["stale"]) == (True, URL, False)

    config.serve("/settings", Response(status=503))
    assert sandbox.ok("update-check", "--cached", "true") == fresh
    assert sandbox.ok("update-check") == fresh | {"stale": True, "message_code": "luci_update_stale_cache"}


@pytest.mark.long
def test_a_silent_server_cannot_hold_the_update(sandbox, site, new):
    site.serve("/package", held_back({"Content-Length": len(new)}))
    started = time.monotonic()
    assert apply(sandbox)["error"] == "read body: Timeout was reached"
    assert time.monotonic() - started < 45


def test_only_https_may_name_the_package_that_the_check_offers(sandbox):
    config = sandbox.web_host("config.example.com")
    info = {"latestVersion": "v2.10", "downloads": {"openwrt": URL}}
    section = sandbox.web_host("update.example.com", info)
    # Anyone on the path can rewrite plain HTTP: the document itself, or the section that it names.
    for address, published in [(f"{config.http_url}/settings", info),
                               (f"{config.url}/settings", {"url": section.http_url})]:
        sandbox.env["NIMBO_CONFIG_URLS"] = address
        config.serve("/settings", {"apiSettings": {"urls": [{"url": config.url}]},
                                   "updateInfo": published})
        assert sandbox.ok("update-check").get("url", "") == "", address

    # Nor may an https address hand the document or the section on to plain HTTP.
    config.serve("/moved", redirect(f"{config.http_url}/settings"))
    section.serve("/moved", redirect(section.http_url))
    for address, published in [(f"{config.url}/moved", info),
                               (f"{config.url}/settings", {"url": f"{section.url}/moved"})]:
        sandbox.env["NIMBO_CONFIG_URLS"] = address
        config.serve("/settings", {"apiSettings": {"urls": [{"url": config.url}]},
                                   "updateInfo": published})
        assert sandbox.ok("update-check").get("url", "") == "", address

    sandbox.env["NIMBO_CONFIG_URLS"] = f"{config.url}/settings"
    config.serve("/settings", {"apiSettings": {"urls": [{"url": config.url}]},
                               "updateInfo": {"url": section.url}})
    assert sandbox.ok("update-check")["url"] == URL


def test_a_package_that_would_crowd_the_routers_memory_is_refused_before_it_downloads(sandbox,
                                                                                       site, old,
                                                                                       new):
    """/tmp, where the package waits for its install, is memory on a router."""
    sandbox.path("/run/staging").mkdir()
    sandbox.run("mount", "-t", "tmpfs", "-o", f"size={len(new) * 2}", "staging", "/run/staging")
    staging = {"TMPDIR": "/run/staging"}
    sandbox.write("/run/meminfo", "")
    sandbox.run("mount", "--bind", "/run/meminfo", "/proc/meminfo")
    meminfo = sandbox.path("/run/meminfo")
    sent = []

    room_mib = len(new) // MIB // 2
    # The sockets' buffers take a few MiB past the cut, so the stream runs well beyond both; a
    # release is small enough for them to hold all that is past its room.
    buffered_mib = 16

    def unannounced(_):
        chunks = len(new) // MIB + 2 * buffered_mib
        return Response(sent.append(n) or bytes(MIB) for n in range(chunks))

    free_mib = room_mib + 24  # What the router keeps free, and half the package.
    for available_mib, package, expected in [
        (free_mib, new, "luci_upd_no_room"),
        (free_mib, unannounced, "luci_upd_no_room"),
        (free_mib + len(new) // MIB + 1, new, None),
    ]:
        meminfo.write_text(f"MemTotal: 131072 kB\nMemAvailable: {available_mib * 1024} kB\n")
        publish(site, new)
        site.serve("/package", package)
        site.requests.clear()
        envelope = sandbox.nimbo("update-apply", "--url", URL, "--version", "9.0", env=staging)
        if expected:
            assert envelope["error"].startswith(f"{expected}[")
            assert [request.path for request in site.requests] == ["/package"]
            assert installed(sandbox) == [digest(old)]
        else:
            assert envelope["ok"] and installed(sandbox) == [digest(new)]
    # Cut off once it outgrew the room, but for what the sockets' buffers took meanwhile.
    assert len(sent) < room_mib + buffered_mib

    # The file system's own size counts alike.
    sandbox.path(sandbox.executable).write_bytes(old)
    sandbox.run("mount", "-o", f"remount,size={len(new) // 2}", "/run/staging")
    envelope = sandbox.nimbo("update-apply", "--url", URL, "--version", "9.0", env=staging)
    assert envelope["error"].startswith("luci_upd_no_room[") and installed(sandbox) == [digest(old)]
