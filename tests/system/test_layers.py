"""A folder of src/ includes only from itself and from the layers before it."""

import re

from lab.locations import REPOSITORY

SOURCES = REPOSITORY / "src"


def test_no_include_points_up_the_layers():
    layers = re.findall(r"^nimbo_layer\((\w+)", (SOURCES / "CMakeLists.txt").read_text(), re.M)
    upward = [
        f"{file.relative_to(SOURCES)} includes from {used}/"
        for rank, layer in enumerate(layers)
        for file in (SOURCES / layer).rglob("*.[ch]*")
        for used in re.findall(r'^#include "(\w+)/', file.read_text(), re.M)
        if used in layers[rank + 1:]
    ]
    assert layers and not upward
