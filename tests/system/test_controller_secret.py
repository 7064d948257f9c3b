"""The engine's controller, which answers the router's programs, and only with the secret."""

import re

CONTROLLER_PORT = 9090
SECRET_FILE = ".controller_secret"


def test_the_controller_answers_only_with_the_secret(lab, daemon):
    secret = lab.read(SECRET_FILE)
    assert lab.engine_start_config()["secret"] == secret

    def get_connections(*headers):
        head = ["GET /connections HTTP/1.1", f"Host: 127.0.0.1:{CONTROLLER_PORT}",
                "Connection: close", *headers]
        with lab.router.connect("127.0.0.1", CONTROLLER_PORT) as channel:
            channel.sendall("\r\n".join([*head, "", ""]).encode())
            with channel.makefile("rb") as stream:
                return stream.read().decode()

    assert get_connections().startswith("HTTP/1.1 401 ")
    assert '{"message":"Unauthorized"}' in get_connections(f"Authorization: Bearer {secret[:-1]}x")
    assert '"connections"' in get_connections(f"Authorization: Bearer {secret}")
    # No LAN client reaches it through the engine: test_loopback.py tries every road.


def test_a_data_directory_keeps_one_secret_that_no_link_can_take(sandbox):
    sandbox.write("/etc/victim", "untouched\n")
    sandbox.path("").mkdir(parents=True, exist_ok=True)
    sandbox.path(SECRET_FILE).symlink_to("/etc/victim")
    # Something listens where the controller would: `status` asks it, and so needs the secret.
    controller = sandbox.router.listen("127.0.0.1", CONTROLLER_PORT)

    sandbox.ok("status")
    secret = sandbox.read(SECRET_FILE)
    assert re.fullmatch("[0-9a-f]{64}", secret)
    assert sandbox.read("/etc/victim") == "untouched\n"
    assert not sandbox.path(SECRET_FILE).is_symlink()
    assert sandbox.path(SECRET_FILE).stat().st_mode & 0o777 == 0o600

    sandbox.ok("status")
    assert sandbox.read(SECRET_FILE) == secret
    controller.close()
