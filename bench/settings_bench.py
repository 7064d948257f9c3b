"""What a host that never answers adds to the race for an API endpoint, process exit included."""

import json

from lab import Lab, driver, hang
from measure import Row, time_ratio


def rows():
    with Lab(wired=False) as lab:
        quick = lab.web_host("quick.example.com")
        silent = lab.web_host("silent.example.com", hang)
        lab.path("").mkdir(exist_ok=True)

        def race(rival):
            lab.path("api_endpoint.cache").unlink(missing_ok=True)
            document = json.dumps({"apiSettings": {"urls": [{"url": rival}, {"url": quick.url}]}})
            call = lab.run(driver("settings_driver"), lab.data_dir, "load", document)
            assert quick.url in call.stdout

        # One endpoint alone is not raced, so the yardstick's rival is an address that is no URL.
        ratio = time_ratio(lambda: race(silent.url), lambda: race("no address"))
        yield Row("endpoint race with a hanging host / the quick host alone", ratio, 1.5)
