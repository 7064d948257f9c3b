"""The stand-in engine as a test sees it."""

import json
from urllib.parse import quote

from ..engine_view import CONFIG_COPY
from ..locations import pinned_engine
from .document import Unreadable, read_document
from .script import JUDGES_NAME, SCRIPT_NAME, Journal

DIRECTORY = "/usr/bin"  # Beside the engine's link, so it holds for every work directory.


class StandIn:
    """Steers every stand-in engine of a lab, and reads what they saw."""

    def __init__(self, lab):
        self._lab = lab
        self._script = {}
        self._journal = Journal(lab.path(DIRECTORY))
        self._judges = Journal(lab.path(DIRECTORY), JUDGES_NAME)
        lab.env["STAND_IN_ENGINE_DIR"] = DIRECTORY  # For a link in another place.
        pinned = pinned_engine()
        self.script(pinned=pinned and str(pinned))

    def script(self, **keys):
        """Changes keys of the script, also for running engines; None removes a key."""
        self._script = {k: v for k, v in (self._script | keys).items() if v is not None}
        self._lab.write(f"{DIRECTORY}/{SCRIPT_NAME}", json.dumps(self._script))

    def events(self, event):
        return self._journal.events(event)

    def judged(self):
        """The judging engines' verdicts, with the documents judged."""
        return self._judges.events("judged")

    def judge_starts(self):
        return self._judges.events("start")

    def config(self):
        """The configuration that an engine accepted last."""
        return read_document(self.events("config")[-1]["text"])

    def api(self, path, method="GET", body=None, port=9090):
        """One request to the controller, with the secret of the engine's configuration; returns
        the `Response`."""
        url = f"http://127.0.0.1:{port}{quote(path, safe='/?&=%')}"
        headers = {"Authorization": f"Bearer {secret}"} if (secret := self._secret()) else {}
        return self._lab.router.fetch(url, method, body and json.dumps(body), headers)

    def _secret(self):
        """From the configuration that the engine holds, or that a real engine was started with."""
        configs = self.events("config")
        copy = self._lab.path(CONFIG_COPY)
        text = configs[-1]["text"] if configs else copy.exists() and copy.read_text()
        try:
            return text and read_document(text).get("secret")
        except Unreadable:
            return None  # A real engine's document that the stand-in's reader cannot read.
