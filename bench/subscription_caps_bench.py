"""What a subscription at the caps costs a router: memory while it is taken, flash once it is kept."""

from lab import Lab
from lab.heavy_documents import DOCUMENTS
from measure import Row

NODES, BYTES = 3000, 4 << 20  # The caps of src/subscription/caps.h.
SETTINGS = "219efce5.9a1e"  # Where the node list is kept, among the router's settings.


def node(n, size):
    """A node of the kind that large services publish, `size` bytes long as YAML."""
    text = (f"  - {{name: '🇭🇰 香港 IPLC {n:04d}', type: vmess, server: n{n}.example.net, port: 443, "
            f"uuid: 1b2c3d4e-5f60-4a7b-8c9d-{n:012d}, tls: true, network: ws, ws-opts: {{path: '/")
    return text + "p" * (size - len(text.encode()) - 5) + "'}}\n"


def document(count, size, node_size=256):
    """A Clash document of `count` nodes of `node_size` bytes, with groups and rules up to `size`."""
    names = "".join(f"      - '🇭🇰 香港 IPLC {n:04d}'\n" for n in range(count))
    text = ("mode: rule\nproxies:\n" + "".join(node(n, node_size) for n in range(count)) +
            "proxy-groups:\n" + "".join(f"  - name: G{g}\n    type: select\n    proxies:\n{names}"
                                         for g in range(3)) + "rules:\n")
    rule = "  - DOMAIN-SUFFIX,site{:06d}.example-provider.com,G{}\n"
    rules = []
    room = size - len(text.encode()) - len("  - MATCH,G0\n")
    while room > 60:
        rules.append(rule.format(len(rules), len(rules) % 3))
        room -= len(rules[-1])
    return text + "".join(rules) + "#" * (room - 1) + "\n  - MATCH,G0\n"


def peak(lab, *arguments):
    envelope, megabytes = lab.nimbo_peak(*arguments)
    assert envelope["ok"], envelope
    return megabytes


def rows():
    with Lab(wired=False) as lab:
        panel = lab.panel()
        lab.env["NIMBO_CONFIG_URLS"] = "https://config.example.com/app.json"
        lab.write_store("oss_cache", {"panelType": panel.kind, "userSubscription": {"enabled": True},
                                      "apiSettings": {"urls": [{"url": panel.url}]}})
        lab.configure(session_json=panel.session())
        lab.ok("user-sub", "accept")
        at_caps = document(NODES, BYTES - 64)
        site = lab.web_host("own.example.com", at_caps)
        yield Row("user-sub add of 3,000 nodes and 58,000 rules in 4 MiB, peak memory",
                  peak(lab, "user-sub", "add", "--url", site.url), 48, "MB")
        yield Row("refresh with them, peak memory", peak(lab, "refresh"), 48, "MB")
        yield Row("node list kept from them", lab.path(SETTINGS).stat().st_size / 2**20, 4, "MiB")

        # The largest list that a refresh keeps, 2 MiB of JSON, costs more than the document.
        site.answer = document(NODES, BYTES - 64, node_size=400)
        yield Row("refresh of 3,000 nodes of 400 bytes, the largest list kept, peak memory",
                  peak(lab, "refresh"), 48, "MB")
        yield Row("the largest node list kept", lab.path(SETTINGS).stat().st_size / 2**20, 4, "MiB")

        # Documents under the caps that would take far more memory than the document at the caps, were
        # they built; they are refused.
        for number, (name, heavy) in enumerate(DOCUMENTS):
            site.answer = heavy()
            yield Row(f"refresh of {name}, refused, peak memory", lab.nimbo_peak("refresh")[1], 48, "MB")
            envelope, megabytes = lab.nimbo_peak("user-sub", "add", "--url", f"{site.url}/{number}")
            assert envelope.get("error_code") == "sub_too_large", envelope
            yield Row(f"user-sub add of {name}, refused, peak memory", megabytes, 48, "MB")
