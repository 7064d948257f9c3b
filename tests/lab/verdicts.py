"""The real engine's recorded verdicts and controller answers, as the tests and the recorder
(record_engine.py) read them, and how the engine's output says what it thought of a document.

Each verdict case is the base document with one change. A refusal's reason is the same whichever
way the document came in; a case records `start` or `reload` only where that way said otherwise.
"""

import copy
import functools
import importlib.util
import json
import re
import signal
from types import SimpleNamespace

import yaml

from .locations import REPOSITORY
from .waiting import wait_until

FIXTURES = REPOSITORY / "tests" / "system" / "fixtures"
BASE_FILE = FIXTURES / "engine_base.yaml"
CASES_FILE = FIXTURES / "engine_verdicts.json"
CONTROLLER_FILE = FIXTURES / "engine_controller.json"
# The engine's directory that the base document names; it holds the minimal rule data only.
WORK_DIR = "/tmp/mihomo"
CONTROLLER_PORT = 9091  # The base document's.


def write_rule_data(directory):
    """The rule data that the build embeds when it has no published one: the engine's directory
    when the verdicts were taken."""
    spec = importlib.util.spec_from_file_location(
        "minimal_rule_data", REPOSITORY / "cmake" / "minimal_rule_data.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module.main(directory)


# libyaml's, where there is one: the tests write hundreds of documents.
LOADER = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
DUMPER = getattr(yaml, "CSafeDumper", yaml.SafeDumper)


@functools.cache
def _base():
    return yaml.load(BASE_FILE.read_text(encoding="utf-8"), LOADER)


def base():
    return copy.deepcopy(_base())


def cases():
    """Name: case, the base document's own verdict first."""
    recorded = json.loads(CASES_FILE.read_text(encoding="utf-8"))
    return {"base": {"change": [], "reason": None}} | recorded


def changed(change, document=None):
    """The base document with a case's change, as text: paths into it, each set, removed,
    extended or added to at the start."""
    document = copy.deepcopy(document) if document else base()
    for step in change:
        *way, last = [int(key) if key.isdigit() else key for key in step["path"][1:].split("/")]
        parent = document
        for key in way:
            parent = parent[key]
        if "value" in step:
            parent[last] = step["value"]
        elif step.get("removed"):
            del parent[last]
        elif "appended" in step:
            parent[last] += step["appended"]
        else:
            parent[last][:0] = step["inserted_at_start"]
    return yaml.dump(document, Dumper=DUMPER, allow_unicode=True, sort_keys=False)


def expected(case, way):
    """The reason that `way` ("test", "start" or "reload") gives, None for an accepted case."""
    return case.get(way, case["reason"])


def same(reason, expected_reason):
    """Whether two reasons say the same of the document. The engine sorts groups through a hash
    map, so the number it gives a group and the order in which it names those of a loop (of
    groups, or of proxies through `dialer-proxy`) vary from run to run; and why a download of geo
    data failed depends on the network, not on the document."""
    return _plain(reason) == _plain(expected_reason)


def _plain(reason):
    if not reason:
        return reason
    reason = re.sub(r"^proxy group\[\d+\]", "proxy group[N]", reason)
    reason = re.sub(r"(can't download \S+: Get \"[^\"]*\": ).*", r"\1…", reason)
    reason = re.sub(r"^proxy \[.*\] (has circular dialer-proxy)", r"proxy […] \1", reason)
    if loop := re.fullmatch(r"(loop is detected in ProxyGroup, .*): \[(.*)\]", reason):
        reason = f"{loop[1]}: {sorted(loop[2].split())}"
    return reason


def wait_for_controller(lab, engine, port):
    """Until the engine's controller knows the configuration's groups, or the engine has ended.
    The real engine says it is ready a moment before its controller answers, and that answers a
    moment before it knows them."""

    def ready():
        return ("configuration complete" in engine.stdout and lab.router.port_open(port)
                and lab.engine.api("/proxies/GLOBAL", port=port).status == 200)

    wait_until(lambda: not engine.running or ready())
    return engine


def stopped(engine):
    """Whether SIGTERM ended the engine as it should: with status 0, or, as the real engine now
    and then does when the signal comes soon after its start, by the signal itself."""
    return engine.stop() in (0, -signal.SIGTERM)


def judged(lab, text, work_dir):
    """The document, once the engine's `-t` has taken it with `work_dir` as its directory (the
    real engine under `--engine`); its proxies by name."""
    lab.write("/etc/judged.yaml", text)
    run = lab.run("mihomo", "-t", "-d", work_dir, "-f", "/etc/judged.yaml", check=False)
    assert run.returncode == 0, f"the engine refused the document:\n{run.stdout[-600:]}"
    document = yaml.load(text, LOADER)
    return SimpleNamespace(document=document,
                           proxies={proxy["name"]: proxy for proxy in document["proxies"]})


def reason_of_test_run(output):
    """What `-t` gave as its reason: its last error before `… test failed`; None if it passed."""
    if not re.search(r"^configuration (file .* )?test failed$", output, re.MULTILINE):
        return None
    return _last(r"level=error msg=(\".*\")", output)


def reason_of_start(output):
    """What a start that ended on the document gave as its reason."""
    return _last(r'level=fatal msg=("Parse config error: .*")', output, "Parse config error: ")


def _last(pattern, output, prefix=""):
    found = re.findall(pattern, output)
    return json.loads(found[-1])[len(prefix):] if found else None
