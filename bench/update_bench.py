"""What `update-apply` costs a router's memory: the package goes to a file as it arrives, and what
it unpacks to goes on into the files that it installs."""

import gzip
import hashlib
import io
import subprocess
import tarfile

from lab import Lab, Response
from measure import ROOT, Row

MIB = 1 << 20
URL = "https://downloads.example.com/package"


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
             "luci_upd_oversize"),
            (f"a {len(bomb) / MIB:.2f} MiB gzip that unpacks to 200 MiB, refused", bomb,
             "luci_upd_decompress_failed"),
            (f"a package that brings the engine ({len(genuine) / MIB:.1f} MiB)", genuine, None),
        ]:
            lab.write(lab.executable, executable, mode=0o755)
            site.serve("/package", answer)
            if isinstance(answer, bytes):
                site.serve("/package.sha256", hashlib.sha256(answer).hexdigest())
            envelope, megabytes = lab.nimbo_peak("update-apply", "--url", URL, "--version", "9.0")
            assert envelope.get("error") == outcome, envelope
            yield Row(f"update-apply of {name}, peak memory", megabytes, 24, "MB")
