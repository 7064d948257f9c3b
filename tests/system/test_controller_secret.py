"""The engine's controller, which a LAN client can reach through the engine's own mixed port."""

import re

from lab import network

CONTROLLER = "127.0.0.1:9090"
SECRET_FILE = ".controller_secret"


def through_the_mixed_port(lab, request):
    """What the controller answers a LAN client that asks the engine to take it there."""
    with lab.client.connect(network.ROUTER, 7890) as channel:
        channel.sendall(f"CONNECT {CONTROLLER} HTTP/1.1\r\nHost: {CONTROLLER}\r\n\r\n".encode())
        with channel.makefile("rb") as stream:
            assert b" 200 " in stream.readline()
            while stream.readline().strip():
                pass
            channel.sendall(request.encode())
            return stream.read().decode()


def test_a_lan_client_reaches_the_controller_only_with_the_secret(lab, daemon):
    secret = lab.read(SECRET_FILE)
    assert lab.engine_start_config()["secret"] == secret

    def get_connections(*headers):
        head = ["GET /connections HTTP/1.1", f"Host: {CONTROLLER}", "Connection: close", *headers]
        return through_the_mixed_port(lab, "\r\n".join([*head, "", ""]))

    assert get_connections().startswith("HTTP/1.1 401 ")
    assert '{"message":"Unauthorized"}' in get_connections(f"Authorization: Bearer {secret[:-1]}x")
    # The road is open: only the secret shuts it.
    assert '"connections"' in get_connections(f"Authorization: Bearer {secret}")


def test_a_data_directory_keeps_one_secret_that_no_link_can_take(sandbox):
    sandbox.write("/etc/victim", "untouched\n")
    sandbox.path("").mkdir(parents=True, exist_ok=True)
    sandbox.path(SECRET_FILE).symlink_to("/etc/victim")
    # Something listens where the controller would: `status` asks it, and so needs the secret.
    controller = sandbox.router.listen("127.0.0.1", 9090)

    sandbox.ok("status")
    secret = sandbox.read(SECRET_FILE)
    assert re.fullmatch("[0-9a-f]{64}", secret)
    assert sandbox.read("/etc/victim") == "untouched\n"
    assert not sandbox.path(SECRET_FILE).is_symlink()
    assert sandbox.path(SECRET_FILE).stat().st_mode & 0o777 == 0o600

    sandbox.ok("status")
    assert sandbox.read(SECRET_FILE) == secret
    controller.close()
