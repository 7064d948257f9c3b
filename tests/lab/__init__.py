"""A disposable router to run the real executable on. README.md in this folder is the tour."""

from .host import Host, Process
from .lab import Lab
from .locations import BUILD_DIR, EXECUTABLE, REPOSITORY, driver
from .proxy import seed_nodes, start_daemon, stored_nodes, wardens
from .stores import decrypt, encrypt, store_name
from .waiting import wait_until
from .web import Request, Response, WebHost, cut_off, dripping, drop, hang, held_back, redirect

__all__ = [
    "BUILD_DIR", "EXECUTABLE", "REPOSITORY", "Host", "Lab", "Process", "Request", "Response",
    "WebHost", "cut_off", "decrypt", "dripping", "driver", "drop", "encrypt", "hang", "held_back",
    "redirect", "seed_nodes", "start_daemon", "store_name", "stored_nodes", "wait_until", "wardens",
]
