"""Stand-ins for the providers' panels. They refuse what a real panel would refuse."""

from .account import Account, Node, clash_document, link_document
from .middleware import Middleware
from .panel import CHALLENGE_PAGE, Panel
from .ppanel import PPanel
from .sspanel import SSPanel
from .v2board import Ostrel, V2Board, V2BoardXiao, XBoard

PANELS = {panel.kind: panel for panel in (XBoard, V2BoardXiao, V2Board, Ostrel, SSPanel, PPanel)}

__all__ = [
    "CHALLENGE_PAGE", "PANELS", "Account", "Middleware", "Node", "Panel", "clash_document",
    "link_document",
]
