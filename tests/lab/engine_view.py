"""What the engine sees of the router: all of it, but a hosts file without the internet's names,
and rule data under which the lab's internet is public, whatever the build embeds.

The router's hosts file names every web host, for the product to find them; an engine that read it
would answer those names with real addresses where fake-ip mode wants fake ones. And the lab's
internet has the documentation networks, which real geo databases count as private: the built-in
`GEOIP,private,DIRECT` would then send the LAN's test traffic direct. So /usr/bin/mihomo starts the
engine in a mount namespace of its own, in which the router's first hosts file and a small country
database lie over the real ones. The product's own files stay as it wrote them.
"""

import shlex

from .geo_data import minimal_rule_data

VIEW_DIR = "/run/lab/engine-view"
LAUNCHER = "/usr/bin/mihomo"
CONFIG_COPY = f"{VIEW_DIR}/config.yaml"  # The configuration that an engine last read from stdin.

# Over itself goes the engine, so that its command line and name are the launcher's.
SCRIPT = """#!/bin/sh
directory=
previous=
file=
judging=
for argument; do
  [ "$previous" = -d ] && directory=$argument
  [ "$previous" = -f ] && file=$argument
  # A test opens no controller, and one that judges has its own on a socket.
  [ "$argument" = -t ] || [ "$argument" = -ext-ctl-unix ] && judging=yes
  previous=$argument
done
# A copy for the lab, which asks the household's controller with its secret. It is the lab's work,
# and is done outside a router's share (pace.py).
if [ "$file" = - ] && [ -z "$judging" ]; then
  copy={view}/stdin.$$
  (. /usr/lib/lab/unpaced; cat >"$copy") && exec <"$copy" &&
    (. /usr/lib/lab/unpaced; mv "$copy" {view}/config.yaml)
fi
exec unshare --mount /bin/sh -c '
  self=$1 engine=$2 directory=$3
  shift 3
{hosts}  if [ -n "$directory" ] && [ -f "$directory/geoip.metadb" ]; then
    mount --bind {view}/geoip.metadb "$directory/geoip.metadb"
  fi
  mount --bind "$engine" "$self"
  STAND_IN_ENGINE="$engine" exec "$self" "$@"
' view "$0" {engine} "$directory" "$@"
"""


def install(lab, engine, hide_names):
    """Without `hide_names` the engine sees the names too: alone, the router has no DNS to ask."""
    lab.write(f"{VIEW_DIR}/hosts", lab.read("/etc/hosts"))
    lab.write(f"{VIEW_DIR}/geoip.metadb", _country_database())
    hosts = f"  mount --bind {VIEW_DIR}/hosts /etc/hosts\n" if hide_names else ""
    script = SCRIPT.format(view=VIEW_DIR, hosts=hosts, engine=shlex.quote(str(engine)))
    lab.write(LAUNCHER, script, mode=0o755)


def _country_database():
    """The one that the build embeds without published rule data."""
    module = minimal_rule_data()
    ranges = {"cn": [module.CHINESE_RANGE], "private": module.PRIVATE_RANGES}
    return module.maxmind_database(ranges)
