"""The functions include/quorclient.h declares and the names src/client/quorclient.def exports,
read from the files themselves, so that the checks of the DLL follow the header as it changes."""

import re
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
HEADER = SOURCE_DIR / "include" / "quorclient.h"
DEF_FILE = SOURCE_DIR / "src" / "client" / "quorclient.def"


def header_functions(path=HEADER):
    """Every function the header declares: a Quor name followed by '(' outside comments."""
    text = re.sub(r"/\*.*?\*/|//[^\n]*", " ", Path(path).read_text(), flags=re.S)
    return sorted(set(re.findall(r"\b(Quor[A-Z][A-Za-z0-9_]*)\s*\(", text)))


def def_exports(path=DEF_FILE):
    """The names after EXPORTS in a .def file (comments after ';' ignored)."""
    names, in_exports = [], False
    for line in Path(path).read_text().splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        if line.upper() == "EXPORTS":
            in_exports = True
        elif in_exports:
            names.append(line.split()[0])
    return sorted(names)
