"""The judging engine: one process that judges document after document, each as the stand-in's
`-t` judges one, on a controller at a unix socket, so that judging many nodes costs no start of an
engine for each. It loads nothing that it takes."""

import itertools
import math
import time
from urllib.parse import unquote

from .config import read_config
from .controller import NO_CONTENT, NOT_FOUND, read_payload, serve_requests
from .document import Unreadable
from .pinned import JudgingEngine, Panic, Refused, judge

TICK_S = 0.05
NO_VERDICT = 500, {"message": "stand-in: the pinned engine gave no verdict"}


class Judge:
    """Answers `GET /version` and `PUT /configs` on each connection that it is given, from as many
    threads as there are connections."""

    def __init__(self, work_dir, script, journal, obey, crash):
        """`obey(script, stage)` hangs or exits as the script asks at that stage; `crash(message)`
        ends the process as a panic does."""
        self._work_dir = work_dir
        self._script = script
        self._journal = journal
        self._obey = obey
        self._crash = crash
        self._puts = itertools.count()  # Shared by the connections' threads: its next() is atomic.
        # Where the lab has the pinned engine: on a router's processor, a `-t` for each document of
        # a few nodes took longer than the product's settling may.
        self._pinned = JudgingEngine(pinned) if (pinned := script.get("pinned")) else None

    def serve(self, connection):
        serve_requests(connection, self._answer)

    def _answer(self, method, target, _headers, body):
        match method, unquote(target.partition("?")[0]).strip("/"):
            case "GET", "version":
                return 200, {"meta": True, "version": self._script.get("version", "v1.19.2")}
            case "PUT", "configs":
                return self._judge(body or {})
        return NOT_FOUND

    def _judge(self, body):
        """As `-t`: the script's hang or exit, then its `hang_holding`, then the verdict."""
        if next(self._puts) >= self._script.get("judge_exit_after", math.inf):
            self._crash("stand-in: judge_exit_after")
        self._obey(self._script, "test")
        payload, failure = read_payload(body)
        if failure:
            return failure
        holding = self._script.get("hang_holding")
        while holding and holding in payload and self._script.get("hang_holding") == holding:
            time.sleep(TICK_S)
        verdict, noted, answer = self._verdict(payload)
        self._journal.record("judged", text=payload, verdict=verdict, **noted)
        return answer

    def _verdict(self, payload):
        """The verdict's name, the fields noted with it, and the answer. Without a pinned engine
        it takes what it can read; what it cannot read is the lab's fault, never a verdict."""
        try:
            if not (pinned := self._script.get("pinned")):
                read_config(payload)
            elif not (self._pinned and self._pinned.judge(payload)) and \
                    judge(pinned, payload, self._work_dir) is None:
                return "unreadable", {}, NO_VERDICT
        except Refused as reason:
            return "refused", {"reason": str(reason)}, (400, {"message": str(reason)})
        except Panic:
            return "panic", {}, (None, None)
        except Unreadable as fault:
            return "unreadable", {}, (500, {"message": f"stand-in: {fault}"})
        return "taken", {}, NO_CONTENT
