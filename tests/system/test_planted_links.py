"""Links planted where the product, as root, writes its files."""

import shutil

import pytest

from lab import seed_nodes, start_daemon
from router_driver import call


# A link to itself fails the lock in any case; one that leads to a free name must fail it too.
@pytest.mark.parametrize("lock_target", [None, "/etc/made-by-root"], ids=["loop", "free name"])
def test_root_follows_no_link_planted_in_the_data_directory(sandbox, lock_target):
    sandbox.configure(runtime_node="a")
    sandbox.write("/etc/victim", "untouched\n")
    sandbox.path("events.log").symlink_to("/etc/victim")
    lock = sandbox.path(sandbox.store("config.lock"))
    lock.unlink(missing_ok=True)
    lock.symlink_to(lock_target or lock.name)

    # The lock is refused, and the event that tells of it does not reach the victim.
    assert call(sandbox, "clear_runtime").startswith("open config.lock lock failed: ")
    assert not sandbox.path("/etc/made-by-root").exists()
    assert sandbox.read("/etc/victim") == "untouched\n"


@pytest.mark.parametrize("folder", ["logs", "mihomo"])
def test_root_follows_no_link_planted_in_place_of_a_folder(lab, folder):
    """What clears the logs, keeps their room and runs the engine stays in the data directory."""
    victim = lab.path("/etc/victim")
    victim.mkdir()
    # Old enough and large enough for the run log's housekeeping to remove it, were it its own.
    (victim / "kept-20200101.log").write_bytes(b"x" * (2 << 20))
    shutil.rmtree(lab.path(folder), ignore_errors=True)
    lab.path(folder).parent.mkdir(parents=True, exist_ok=True)
    lab.path(folder).symlink_to("/etc/victim")

    lab.ok("log-clear")
    seed_nodes(lab)
    start_daemon(lab).stop()

    assert [file.name for file in victim.iterdir()] == ["kept-20200101.log"]
    assert lab.path(folder).is_dir() and not lab.path(folder).is_symlink()


@pytest.mark.parametrize("link", ["symbolic", "hard"])
@pytest.mark.parametrize("name", ["cache.db", "geoip-cn.mrs", "geosite.dat"])
def test_the_engine_finds_no_link_planted_in_place_of_its_files(lab, name, link):
    """The engine, as root, opens these by name in its folder, and writes its cache."""
    seed_nodes(lab)
    start_daemon(lab).stop()
    planted, victim = lab.path(f"mihomo/{name}"), lab.path(f"/etc/victim-{name}")
    # A copy of the product's own file, which its size alone cannot tell apart.
    victim.write_bytes(planted.read_bytes() if planted.exists() else b"untouched\n")
    before = victim.read_bytes()
    planted.unlink(missing_ok=True)
    if link == "symbolic":
        planted.symlink_to(victim)
    else:
        planted.hardlink_to(victim)

    start_daemon(lab).stop()

    assert victim.read_bytes() == before
    assert not planted.is_symlink()
    assert victim.stat().st_nlink == 1
