"""What `update-apply` costs a router's memory: the package goes to a file as it arrives, and what
it unpacks to goes on into the files that it installs. The file waits in the temporary folder,
which is memory on a router, so its peak there counts too."""

import gzip
import hashlib
import io
import json
import os
import subprocess
import tarfile
import time

from lab import Lab, Response
from measure import ROOT, Row

MIB = 1 << 20
URL = "https://downloads.example.com/package"
STAGING = "/run/staging"  # The lab's temporary folder is no file system of its own.
# A router of 128 MB with the daemon and the engine running: /tmp is half its memory.
MEMINFO = "MemTotal: 126976 kB\nMemFree: 40960 kB\nMemAvailable: 61440 kB\n"


def used_bytes(folder):
    status = os.statvfs(folder)
    return (status.f_blocks - status.f_bfree) * status.f_frsize


def peak_with_staging(lab, *arguments):
    """Like `nimbo_peak`, with the most that the temporary folder held added to the process's."""
    lab.path(STAGING).mkdir(exist_ok=True)
    lab.run("mount", "-t", "tmpfs", "-o", "size=62m", "staging", STAGING)
    lab.write("/run/meminfo", MEMINFO)
    lab.run("mount", "--bind", "/run/meminfo", "/proc/meminfo")
    try:
        def measure():
            child = subprocess.Popen(["/usr/bin/time", "-f", "%M", lab.executable, *arguments],
                                     env={**lab.env, "TMPDIR": STAGING},
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            held = 0
            while child.poll() is None:
                held = max(held, used_bytes(STAGING))
                time.sleep(0.002)
            out, err = child.communicate()
            return out, err, held

        out, err, held = lab.router.call(measure)
    finally:
        lab.run("umount", "/proc/meminfo")
        lab.run("umount", STAGING)
    return json.loads(out), int(err.splitlines()[-1]) / 1024 + held / MIB


def package(members):
    """A gzipped ustar archive of {name: content}, packed as `script/release` packs it."""
    packed = io.BytesIO()
    with tarfile.open(fileobj=packed, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        for name, content in members.items():
            member = tarfile.TarInfo(name)
            member.size, member.mode = len(content), 0o755
            tar.addfile(member, io.BytesIO(content))
    return gzip.compress(packed.getvalue(), compresslevel=9)


def rows():
    engine = subprocess.run([ROOT / "script/engine"], check=True, capture_output=True, text=True)
    with Lab(wired=False) as lab:
        executable = lab.path(lab.executable).read_bytes()
        site = lab.web_host("downloads.example.com")
        genuine = package({"nimbo-openwrt": executable,
                           "mihomo": open(engine.stdout.strip(), "rb").read()})
        bomb = gzip.compress(bytes(200 * MIB), compresslevel=9)
        for name, answer, outcome in [
            ("a 129 MiB body without a length, refused", Response(bytes(MIB) for _ in range(129)),
             "luci_upd_no_room[37|36]"),
            (f"a {len(bomb) / MIB:.2f} MiB gzip that unpacks to 200 MiB, refused", bomb,
             "luci_upd_decompress_failed"),
            (f"a package that brings the engine ({len(genuine) / MIB:.1f} MiB)", genuine, None),
        ]:
            lab.write(lab.executable, executable, mode=0o755)
            site.serve("/package", answer)
            if isinstance(answer, bytes):
                site.serve("/package.sha256", hashlib.sha256(answer).hexdigest())
            envelope, megabytes = peak_with_staging(lab, "update-apply", "--url", URL,
                                                    "--version", "9.0")
            assert envelope.get("error") == outcome, envelope
            yield Row(f"update-apply of {name}, peak with /tmp", megabytes, 48, "MB")
