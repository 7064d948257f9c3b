"""That a database goes to the disk as it arrives."""

import json

from lab import Lab
from lab.geo_data import DIRECT, MIB, geo_host, maxmind_database
from measure import Row


def rows():
    with Lab(wired=False) as lab:
        geo_host(lab, DIRECT, {"geoip.metadb": maxmind_database(20 * MIB)})
        call = lab.run("/usr/bin/time", "-f", "%M", lab.executable, "rules-update")
        assert json.loads(call.stdout)["data"]["files"] == 3
        yield Row("update of a 20 MB database, peak memory", int(call.stderr) / 1024, 16, "MB")
