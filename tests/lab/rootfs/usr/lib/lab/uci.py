"""Stands in for OpenWrt's uci, on the configurations in /etc/config.

Changes are staged: `get` and `show` see them at once, services only after `commit`. Sections are
named or anonymous (`@type[index]`, a negative index counting from the end), as uci names them.
"""

import os
import re
import sys

COMMITTED = "/etc/config/"
STAGED = "/run/uci-staged-"
NAME = re.compile(r"[A-Za-z0-9_]+")
ANONYMOUS = re.compile(r"@([A-Za-z0-9_]+)\[(-?[0-9]+)\]")


class Refusal(Exception):
    pass


def quoted(value):
    return "'" + value.replace("'", "'\\''") + "'"


def unquoted(text):
    return text[1:-1].replace("'\\''", "'") if text.startswith("'") else text


def load(config):
    """[[type, name or None, {option: its text, or its list of texts}]]"""
    path = STAGED + config if os.path.exists(STAGED + config) else COMMITTED + config
    if not NAME.fullmatch(config) or not os.path.exists(path):
        raise Refusal("Entry not found")
    sections = []
    with open(path, encoding="utf-8") as file:
        for line in file:
            kind, _, rest = line.strip().partition(" ")
            if kind == "config":
                section_type, _, name = rest.partition(" ")
                sections.append([section_type, unquoted(name) if name else None, {}])
            elif kind in ("option", "list"):
                name, value = rest.split(" ", 1)
                options = sections[-1][2]
                value = unquoted(value)
                options[name] = options.get(name, []) + [value] if kind == "list" else value
    return sections


def save(sections, path):
    with open(path + ".new", "w", encoding="utf-8") as file:
        file.write("\n".join(export(section) for section in sections))
    os.replace(path + ".new", path)


def export(section):
    section_type, name, options = section
    lines = [f"config {section_type}" + (f" {quoted(name)}" if name else "") + "\n"]
    for option, value in options.items():
        kind = "list" if isinstance(value, list) else "option"
        lines += [f"\t{kind} {option} {quoted(item)}\n" for item in items(value)]
    return "".join(lines)


def items(value):
    return value if isinstance(value, list) else [value]


def key_of(config, sections, section):
    section_type, name, _ = section
    if name:
        return f"{config}.{name}"
    index = [each for each in sections if each[0] == section_type and not each[1]].index(section)
    return f"{config}.@{section_type}[{index}]"


def find(sections, reference):
    if anonymous := ANONYMOUS.fullmatch(reference):
        typed = [section for section in sections if section[0] == anonymous[1]]
        index = int(anonymous[2])
        if -len(typed) <= index < len(typed):
            return typed[index]
    for section in sections:
        if section[1] == reference:
            return section
    raise Refusal("Entry not found")


def parse_key(key):
    """(config, section, option); the last two may be None."""
    parts = key.split(".")
    if len(parts) > 3 or not all(parts):
        raise Refusal("Parse error")
    if len(parts) == 3 and not NAME.fullmatch(parts[2]):
        raise Refusal("Parse error")
    return (*parts, None, None)[:3]


def show(config, sections):
    for section in sections:
        key = key_of(config, sections, section)
        print(f"{key}={section[0]}")
        for option, value in section[2].items():
            print(f"{key}.{option}={' '.join(map(quoted, items(value)))}")


def run(arguments):
    match arguments:
        case ["get", key]:
            config, reference, option = parse_key(key)
            section = find(load(config), reference or "")
            if option is None:
                print(section[0])
                return
            if option not in section[2]:
                raise Refusal("Entry not found")
            value = section[2][option]
            if isinstance(value, list):
                value = " ".join(quoted(item) if " " in item else item for item in value)
            print(value)
        case ["show", config]:
            show(config, load(config))
        case ["set" | "add_list" as command, assignment] if "=" in assignment:
            key, value = assignment.split("=", 1)
            config, reference, option = parse_key(key)
            sections = load(config)
            if option is None and command == "set" and NAME.fullmatch(reference or ""):
                try:
                    find(sections, reference)[0] = value
                except Refusal:
                    sections.append([value, reference, {}])
            elif option is None:
                raise Refusal("Invalid argument")
            else:
                options = find(sections, reference)[2]
                options[option] = (value if command == "set"
                                   else items(options.get(option, [])) + [value])
            save(sections, STAGED + config)
        case ["delete", key]:
            config, reference, option = parse_key(key)
            sections = load(config)
            section = find(sections, reference or "")
            if option is None:
                sections.remove(section)
            elif option in section[2]:
                del section[2][option]
            else:
                raise Refusal("Entry not found")
            save(sections, STAGED + config)
        case ["commit", config]:
            save(load(config), COMMITTED + config)
            if os.path.exists(STAGED + config):
                os.remove(STAGED + config)
        case ["commit"]:
            for name in os.listdir("/run"):
                if name.startswith("uci-staged-"):
                    run(["commit", name.removeprefix("uci-staged-")])
        case _:
            raise Refusal("Invalid argument")


if __name__ == "__main__":
    quiet = sys.argv[1:2] == ["-q"]
    try:
        run(sys.argv[1 + quiet:])
    except Refusal as refusal:
        sys.exit(1 if quiet else f"uci: {refusal}")
