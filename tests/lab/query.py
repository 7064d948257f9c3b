"""The web interface's side of the daemon's query socket."""

import json
import socket

from .waiting import PATIENCE


def send_query(lab, request):
    """A connection on which the bytes of `request` have been sent."""
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(str(lab.path("query.sock")))
    connection.settimeout(PATIENCE)
    connection.sendall(request)
    return connection


def reply_on(connection):
    """All that the daemon sends before it hangs up. Closes the connection."""
    with connection, connection.makefile("rb") as stream:
        try:
            return stream.read()
        except ConnectionResetError:  # It has left some of the request unread.
            return b""


def query(lab, request):
    """The envelope that answers one request line."""
    reply = reply_on(send_query(lab, f"{request}\n".encode()))
    assert reply.endswith(b"\n") and reply.count(b"\n") == 1, reply
    return json.loads(reply)
