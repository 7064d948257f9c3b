"""The lab itself: the other tests mean little if it leaks, or accepts what a router would not."""

import base64
import http.client
import json
import os
import ssl
import tempfile
import time
from pathlib import Path

import pytest

from lab import Lab, certificates, cut_off, dns, driver, drop, network, sanitizers, store_name
from lab import wait_until
from lab.pace import PERIOD_US
from uplinks import UPLINKS, name_uplink


def test_nothing_outlives_a_lab():
    files = [f"{directory}/left-by-a-lab" for directory in ("/etc", "/usr/bin", "/tmp", "/run")]
    with Lab() as lab:
        lab.run("touch", *files)
        lab.run("sh", "-c", "setsid sleep 1000 &")
        sleeper = lab.start("sleep", 1001)
        wait_until(lambda: ["sleep", "1000"] in lab.processes().values())
        # In the midst of its exec, a process shows no command line.
        wait_until(lambda: lab.processes().get(sleeper.pid) == ["sleep", "1001"])
        assert all(lab.path(file).exists() for file in files)
    assert not sleeper.running
    assert not any(Path(file).exists() for file in files)


SANITIZER_REPORT = "WARNING: ThreadSanitizer: data race (pid=7)"


def report_and_end(lab):
    lab.run("sh", "-c", f"echo '{SANITIZER_REPORT}' >&2", check=False)


def report_and_run_on(lab):
    program = lab.start("sh", "-c", f"echo '{SANITIZER_REPORT}' >&2 && exec sleep 1000")
    wait_until(lambda: program.stderr)


def report_as_a_service(lab):
    lab.write("/run/openwrt.log", f"starting\n{SANITIZER_REPORT}\n")


@pytest.mark.parametrize("report", [report_and_end, report_and_run_on, report_as_a_service])
def test_a_sanitizer_report_fails_the_test_that_saw_it(report):
    with pytest.raises(AssertionError, match="ThreadSanitizer: data race"):
        with Lab(wired=False) as lab:
            report(lab)


FAULTS = [  # What tests/drivers/fault_driver.cc commits, the sanitizer that sees it, its report.
    ("use-after-free", "address", "heap-use-after-free"),
    ("leak", "address", "detected memory leaks"),
    ("signed-overflow", "undefined", "signed integer overflow"),
    ("data-race", "thread", "data race"),
]


@pytest.mark.parametrize("fault, sanitizer, report", FAULTS)
def test_a_real_report_fails_the_test_even_from_a_daemon(lab_options, fault, sanitizer, report):
    if sanitizer not in sanitizers.built_in():
        pytest.skip(f"the build has no {sanitizer} sanitizer")
    with pytest.raises(AssertionError, match=report):
        with Lab(wired=False, **lab_options) as lab:
            # Nobody reads its exit status. Nor, as of a daemon, its stderr, but where UBSan writes.
            lost = "" if sanitizer == "undefined" else "2>/dev/null"
            lab.run("sh", "-c", f"{driver('fault_driver')} {fault} {lost}; true")


def test_client_reaches_the_internet_through_the_router(lab):
    site = lab.web_host("www.example.com", lambda request: request.peer)
    site6 = lab.web_host(network.PUBLIC6, lambda request: request.peer)
    assert lab.client.fetch(site.url).text == network.UPLINK
    assert lab.client.fetch(site6.url).text == network.CLIENT6
    assert lab.client.resolve("unknown.example.com") == []
    with pytest.raises(ConnectionRefusedError):
        lab.client.connect("203.0.113.9", 443)


@pytest.mark.parametrize("kind", ["sandbox", "lab"])
def test_web_hosts_and_txt_records(request, kind):
    lab = request.getfixturevalue(kind)
    site = lab.web_host("api.example.com")
    assert lab.run("curl", "-sS", "-d", "a=1", site.serve("/x", {"b": 2})).stdout == '{"b": 2}'
    assert site.requests[0].form == {"a": "1"}
    assert lab.router.fetch(site.http_url).status == 404

    with pytest.raises(http.client.IncompleteRead):
        lab.router.fetch(site.serve("/cut", cut_off("0123456789")))
    with pytest.raises(ConnectionError):
        lab.router.fetch(site.serve("/drop", drop))
    site.trusted = False
    with pytest.raises(ssl.SSLCertVerificationError):
        lab.router.fetch(site.url)
    site.refuse()
    with pytest.raises(ConnectionRefusedError):
        lab.router.fetch(site.url)

    lab.dns.txt("txt.example.com", "x" * 300)
    for server in "127.0.0.1", "203.0.113.53":
        assert lab.router.resolve("txt.example.com", "TXT", server) == ["x" * 300]


@pytest.mark.parametrize("resolver", ["223.5.5.5", "dot.pub", "dns.example.org", "2001:db8::53"])
def test_public_resolvers_answer_over_https_and_tls(lab, resolver):
    lab.add_name("www.example.com", network.PUBLIC)
    served = lab.dns.serve_securely(resolver)  # Those that the product names are served already.
    asked = dns.question("www.example.com")
    encoded = base64.urlsafe_b64encode(asked).decode().rstrip("=")
    over_get = lab.router.fetch(f"{served.url}/dns-query?dns={encoded}").body
    over_post = lab.router.fetch(f"{served.url}/resolve", "POST", asked,
                                 {"Content-Type": dns.DNS_MESSAGE}).body
    with certificates.client_context().wrap_socket(
            lab.router.connect(served.address, dns.TLS_PORT), server_hostname=resolver) as channel:
        channel.sendall(len(asked).to_bytes(2, "big") + asked)
        over_tls = channel.recv(65535)[2:]
    for answer in over_get, over_post, over_tls:
        assert dns.answers(answer, asked) == [network.PUBLIC]
    assert lab.router.resolve("www.example.com", server=served.address) == [network.PUBLIC]
    assert served.queries == ["www.example.com"] * 3
    assert lab.router.fetch(f"{served.url}/dns-query").status == 400


def test_dnsmasq_follows_only_committed_settings(lab):
    lab.add_name("www.example.com", network.PUBLIC)
    lab.run("uci", "set", "dhcp.@dnsmasq[0].noresolv=1")
    assert lab.run("uci", "get", "dhcp.@dnsmasq[0].noresolv").stdout == "1\n"
    lab.run("/etc/init.d/dnsmasq", "restart")
    assert lab.client.resolve("www.example.com") == [network.PUBLIC]
    lab.run("uci", "commit", "dhcp")
    lab.run("/etc/init.d/dnsmasq", "restart")
    assert lab.client.resolve("www.example.com") == []


def test_the_stand_in_netifd_names_what_carries_each_interface(lab):
    def reported():
        dump = json.loads(lab.run("ubus", "call", "network.interface", "dump").stdout)
        return {entry["interface"]: (entry.get("l3_device"), entry.get("device"))
                for entry in dump["interface"]}

    settings = [name_uplink(lab, kind) for kind in UPLINKS]
    # A device is carried once its link is up; the settings' own device is there from the start.
    assert reported() == {"loopback": ("lo", "lo"), "lan": ("lan0", "lan0"),
                          "wan": ("wan0", "wan0"), "wan6": ("wan0", "wan0"),
                          "wan_backup": (None, "eth3"), "wwan": (None, None), "lte": (None, None)}
    for index, (device, link_settings) in enumerate(settings):
        lab.run("ip", "link", "add", device, "type", "veth", "peer", "name", f"peer{index}")
        lab.run("ip", "-batch", "-", stdin=f"link set {device} up\n{link_settings}")
    assert [reported()[name] for name in ("wan_backup", "wwan", "lte")] == [
        ("pppoe-wan_backu", "eth3"), ("phy0-sta0", "phy0-sta0"), ("wwan0", None)]
    assert lab.run("ubus", "call", "network.device", "status", check=False).returncode == 4


def test_store_names():
    assert store_name("/etc/openwrt", "config") == "219efce5.9a1e"


def test_an_engine_that_the_lab_cannot_show_is_refused():
    with tempfile.NamedTemporaryFile(dir="/tmp") as engine:
        os.chmod(engine.name, 0o755)
        with pytest.raises(FileNotFoundError, match="cannot show the engine"):
            Lab(wired=False, engine=engine.name)


@pytest.mark.router_pace(0.1)
def test_a_router_at_its_pace_has_two_cpus_and_its_share_of_one(lab):
    # Three busy programs: the router's two CPUs between them, and a tenth of one core in all.
    busy = "import time\nend = time.monotonic() + 1.5\nwhile time.monotonic() < end: pass\n"
    used, began = lab.pace.processor_seconds(), time.monotonic()
    programs = [lab.start("python3", "-c", busy) for _ in range(3)]
    allowed = lab.run("python3", "-c", "import os; print(len(os.sched_getaffinity(0)))").stdout
    assert [program.wait() for program in programs] == [0, 0, 0]
    used, took = lab.pace.processor_seconds() - used, time.monotonic() - began
    assert allowed == "2\n"
    # Busy for 1.5 s at least, they had much of the router's share of it. However long a loaded
    # machine made them take, they had no more than that share of the time that they took, but for
    # the quota of the periods that it begins and ends in and a clock tick's overrun on each CPU.
    share, period = lab.pace.share, PERIOD_US / 1e6
    assert share * 1.5 / 3 < used < share * (took + 3 * period)
    # The client is no router: it runs free.
    assert lab.client.run("python3", "-c", "import os; print(len(os.sched_getaffinity(0)))").stdout \
        == f"{len(os.sched_getaffinity(0))}\n"


@pytest.mark.router_pace(0.1)
def test_a_router_at_its_pace_pays_for_the_lab_s_openwrt_tools_what_it_pays_for_true(lab):
    def cost(*argv):
        before = lab.pace.processor_seconds()
        for _ in range(5):
            lab.run(*argv)
        return (lab.pace.processor_seconds() - before) / 5

    true = cost("true")
    # OpenWrt's are small C programs; the lab's Python would cost 30 ms and more each, several
    # times a start of `true` and what brings it into the lab. The shell that leaves the cgroups
    # costs a few milliseconds, more on a loaded machine, as `true` does.
    for argv in (["uci", "get", "network.lan.proto"], ["uci", "set", "dhcp.@dnsmasq[0].port=53"],
                 ["ubus", "call", "network.interface", "dump"]):
        assert cost(*argv) < 2 * true, argv
    # Outside a paced router they run just the same.
    assert lab.client.run("uci", "get", "dhcp.@dnsmasq[0].port").stdout == "53\n"


@pytest.mark.router_pace(0.25)
def test_a_router_at_its_pace_counts_the_memory_of_the_product_and_its_engines(lab):
    lab.pace.reset_peak()
    # The stand-in engine is a script; a program named as the engine is what counts.
    lab.write("/tmp/engines/mihomo", Path("/bin/sleep").read_bytes(), mode=0o755)
    engines = [lab.start("/tmp/engines/mihomo", 30) for _ in range(2)]
    others = lab.start("sleep", 30)
    wait_until(lambda: lab.pace.peak_memory() > 0)
    one = int(lab.read(f"/proc/{engines[0].pid}/status").partition("VmRSS:")[2].split()[0])
    assert lab.pace.peak_memory() == pytest.approx(2 * one / 1024, rel=0.5)
    for program in (*engines, others):
        program.stop()
