"""Links planted where the product, as root, writes its files."""

import pytest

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
