"""A disposable router to run the real executable on. README.md in this folder is the tour."""

from .host import Host, Process
from .lab import Lab
from .locations import BUILD_DIR, EXECUTABLE, REPOSITORY, driver
from .stores import decrypt, encrypt, store_name
from .waiting import wait_until
from .web import Request, Response, WebHost, cut_off, drop, hang, redirect

__all__ = [
    "BUILD_DIR", "EXECUTABLE", "REPOSITORY", "Host", "Lab", "Process", "Request", "Response",
    "WebHost", "cut_off", "decrypt", "driver", "drop", "encrypt", "hang", "redirect",
    "store_name", "wait_until",
]
