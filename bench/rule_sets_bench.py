"""What a rule set in MRS that is built to crowd the router's memory costs it: one whose zstd frame
asks for a 32 MiB window, and one that unpacks to just under the 32 MiB cap in the largest window
that is let through. Each is a few kilobytes on the wire."""

from lab import Lab
from lab.geo_data import rule_set_asking_for
from measure import Row

MIB = 1 << 20
MOST = 32 * MIB - 100


def rows():
    with Lab(wired=False) as lab:
        site = lab.web_host("rules.example.com")
        for window, label, refused in [(32 * MIB, "asking for a 32 MiB window", True),
                                       (8 * MIB, "unpacking to 32 MiB", False)]:
            url = site.serve(f"/{window}.mrs", rule_set_asking_for(window, MOST))
            for action in ["preview", "add"]:
                envelope, megabytes = lab.nimbo_peak("remote-rule", action, "--url", url)
                assert envelope["ok"] != refused, envelope
                yield Row(f"remote-rule {action} of a .mrs {label}, peak memory", megabytes, 48,
                          "MB")
