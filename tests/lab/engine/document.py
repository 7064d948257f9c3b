"""Reads YAML as the engine does: `off` is a text, `1e3` a number; a repeated key is an error.

Building from libyaml's events is also several times faster than PyYAML's own constructors.
"""

import re

import yaml


class Unreadable(Exception):
    """A configuration that the stand-in cannot read: a fault of the lab, never a verdict."""


WORDS = {
    **dict.fromkeys(["", "~", "null", "Null", "NULL"], None),
    **dict.fromkeys(["true", "True", "TRUE"], True),
    **dict.fromkeys(["false", "False", "FALSE"], False),
}
INTEGER = re.compile(r"[-+]?[0-9]+")
PREFIXED_INTEGER = re.compile(r"[-+]?0(x[0-9a-fA-F]+|o[0-7]+|b[01]+)")
FLOAT = re.compile(r"[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?")


def read_document(text):
    """The configuration's root mapping."""
    parser = yaml.CBaseLoader(text)
    try:
        parser.get_event()
        if not isinstance(parser.get_event(), yaml.DocumentStartEvent):
            return {}
        root = _value(parser.get_event(), parser.get_event, anchors={})
    except yaml.MarkedYAMLError as error:
        raise Unreadable(f"cannot read the YAML: {error}") from None
    return root if isinstance(root, dict) else {}  # A lone word: the engine runs on nothing.


def _value(event, next_event, anchors):
    kind = type(event)
    if kind is yaml.ScalarEvent:
        value = _plain(event.value) if event.implicit[0] else event.value
    elif kind is yaml.MappingStartEvent:
        value = _mapping(next_event, anchors)
    elif kind is yaml.SequenceStartEvent:
        value = []
        while type(item := next_event()) is not yaml.SequenceEndEvent:
            value.append(_value(item, next_event, anchors))
    elif event.anchor in anchors:
        return anchors[event.anchor]
    else:
        raise Unreadable(f"yaml: unknown anchor '{event.anchor}' referenced")
    if event.anchor:
        anchors[event.anchor] = value
    return value


def _mapping(next_event, anchors):
    mapping = {}
    while type(key := next_event()) is yaml.ScalarEvent:
        if key.value in mapping:
            raise Unreadable(f'yaml: mapping key "{key.value}" already defined')
        mapping[key.value] = _value(next_event(), next_event, anchors)
    if type(key) is not yaml.MappingEndEvent:
        raise Unreadable("yaml: invalid map key")
    return mapping


def _plain(text):
    if text in WORDS:
        return WORDS[text]
    if text[0] not in "0123456789+-.":
        return text
    if INTEGER.fullmatch(text):
        return int(text)
    if PREFIXED_INTEGER.fullmatch(text):
        return int(text, 0)
    return float(text) if FLOAT.fullmatch(text) else text
