"""Reads YAML as the engine does: `off` is a text, `1e3` a number, a repeated key an error.

Building from libyaml's events is also several times faster than PyYAML's own constructors.
"""

import re

import yaml


class Refused(Exception):
    """The engine would not take this configuration; the text is its reason."""


class Panic(Exception):
    """The engine would crash on this configuration; the text is its panic's message."""


class Unreadable(Exception):
    """The pinned engine took a configuration that the stand-in cannot read: a fault of the lab,
    never a verdict."""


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
            raise Refused("configuration file is empty")
        root = _value(parser.get_event(), parser.get_event, anchors={})
    except yaml.MarkedYAMLError as error:
        raise Refused(_go_wording(error)) from None
    return root if isinstance(root, dict) else {}  # A lone word: the engine runs on nothing.


def _go_wording(error):
    """The engine's YAML reader names the line of the context, else of the problem, counting
    from 0 but for a scanner's error."""
    scanner = isinstance(error, yaml.scanner.ScannerError)
    marks = [mark for mark in (error.context_mark, error.problem_mark) if mark and mark.line]
    where = f"line {marks[0].line + scanner}: " if marks else ""
    return f"yaml: {where}{error.problem or 'unknown problem parsing YAML content'}"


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
        raise Refused(f"yaml: unknown anchor '{event.anchor}' referenced")
    if event.anchor:
        anchors[event.anchor] = value
    return value


def _mapping(next_event, anchors):
    mapping = {}
    while type(key := next_event()) is yaml.ScalarEvent:
        if key.value in mapping:
            raise Refused(f'yaml: mapping key "{key.value}" already defined')
        mapping[key.value] = _value(next_event(), next_event, anchors)
    if type(key) is not yaml.MappingEndEvent:
        raise Refused("yaml: invalid map key")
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


def locate(text, path):
    """The line (from 1) of the value at `path` (keys and indexes), and its text as written."""
    parser = yaml.CBaseLoader(text)
    parser.get_event()
    parser.get_event()
    event = parser.get_event()
    for step in path:
        event = _child(parser, event, step)
    return event.start_mark.line + 1, getattr(event, "value", "")


def _child(parser, event, step):
    if isinstance(event, yaml.MappingStartEvent):
        while type(key := parser.get_event()) is yaml.ScalarEvent:
            value = parser.get_event()
            if key.value == step:
                return value
            _skip(parser, value)
    index = 0
    while type(item := parser.get_event()) is not yaml.SequenceEndEvent:
        if index == step:
            return item
        _skip(parser, item)
        index += 1
    raise KeyError(step)


def _skip(parser, event):
    depth = isinstance(event, (yaml.MappingStartEvent, yaml.SequenceStartEvent))
    while depth:
        event = parser.get_event()
        if isinstance(event, (yaml.MappingStartEvent, yaml.SequenceStartEvent)):
            depth += 1
        elif isinstance(event, (yaml.MappingEndEvent, yaml.SequenceEndEvent)):
            depth -= 1
