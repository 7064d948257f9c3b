"""The router's file system: the machine's own, with everything that the product writes private."""

import os
import shutil
from pathlib import Path

from .locations import LAB_DIR
from .namespaces import MS_BIND, MS_REC, mount

STATE_DIR = Path("/run/lab")
OVERLAID = ["etc", "usr"]

# Made in the upper layer, so that an ordinary user owns them too.
WRITABLE = ["etc/ssl/certs", "usr/bin", "usr/local/bin", "usr/share"]

# What a real installation on this machine would otherwise show through.
HIDDEN = ["etc/openwrt", "usr/local/bin/mihomo", "usr/share/openwrt"]


def make_private(files, links, visible):
    """Call inside a new mount namespace.

    Lays rootfs/, `files` (path: text) and `links` (path: target) over /etc and /usr, and empties
    /run and /tmp but for the directories in `visible`.
    """
    mount("tmpfs", "/run", "tmpfs", options="mode=755")
    upper = STATE_DIR / "upper"
    shutil.copytree(LAB_DIR / "rootfs", upper)
    for directory in WRITABLE:
        (upper / directory).mkdir(parents=True, exist_ok=True)
    for path, text in files.items():
        Path(f"{upper}{path}").write_text(text)
    for path, target in links.items():
        Path(f"{upper}{path}").symlink_to(target)
    for path in HIDDEN:
        if os.path.lexists(f"/{path}"):
            os.mknod(upper / path, 0o020000)  # Character device 0:0 is the overlay's whiteout.
    for name in OVERLAID:
        work = STATE_DIR / "work" / name
        work.mkdir(parents=True)
        layers = f"lowerdir=/{name},upperdir={upper / name},workdir={work}"
        mount("overlay", f"/{name}", "overlay", options=layers)
    _replace_tmp(visible)


def _replace_tmp(visible):
    tmp = STATE_DIR / "tmp"
    tmp.mkdir()
    tmp.chmod(0o1777)
    for directory in sorted(set(visible)):
        if Path("/tmp") in directory.parents and directory.is_dir():
            target = tmp / directory.relative_to("/tmp")
            if not target.exists():
                target.mkdir(parents=True)
                mount(directory, target, flags=MS_BIND | MS_REC)
    mount(tmp, "/tmp", flags=MS_BIND | MS_REC)
