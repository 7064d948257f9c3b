"""A lab for work by hand: see script/lab."""

import sys

from . import Lab

WELCOME = """\
This is a throw-away router. Nothing done here reaches the machine's network, /etc, /usr or /tmp.
  nimbo-openwrt status                                      the executable, on the router
  ip netns exec client curl http://www.example.com/         the LAN client, fetching a page
  ip netns exec wan COMMAND                                 the rest of the internet
"""

with Lab() as lab:
    lab.web_host("www.example.com", lambda request: f"Hello, {request.peer}\n")
    if len(sys.argv) == 1:
        print(WELCOME)
    sys.exit(lab.shell(*sys.argv[1:]))
