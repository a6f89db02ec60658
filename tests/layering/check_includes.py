"""Includes point down: the client library and quor-doctor reach what they share with the
worker and the service through src/protocol/ (and the lower rooms), never into the service's or
the tunnel worker's own files; src/protocol/ itself stands on src/common/ alone, and the trust
rules do not reach up into the tunnel or the service.

What both ends of the worker's command line speak is written once, in src/protocol/: no string
literal elsewhere in the product's code names a worker mode or carries the identify tag, and
the programs that read the worker's exit codes (the client library, quor-doctor) compare with
no bare 69 or 70. Comments may name them, and so may tests and docs.

Prints every arrow and every literal that breaks a rule."""

import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parents[2] / "src"

# folder -> folders of src/ it must not include from
FORBIDDEN = {
    "client": {"service", "tunnel", "app", "core", "doctor"},
    "doctor": {"service", "tunnel", "app", "core"},
    "protocol": {"os", "service", "tunnel", "app", "core", "client", "doctor", "trust", "netsh",
                 "policy"},
    "trust": {"service", "tunnel", "app", "client", "doctor"},
    "common": {"service", "tunnel", "app", "core", "client", "doctor", "trust", "netsh",
               "protocol", "policy"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/', re.M)

# The worker's modes and its identify tag, as they would appear inside a literal.
MODES = ("worker-v1", "worker-win-tun-v1", "worker-win-tun-v2", "identify", "service",
         "install-service", "remove-service", "check-install-dir", "create-install-dir",
         "console-ctrl-c")
SHARED_TEXT = re.compile(r"(?<![\w-])--(?:%s)(?![\w-])|QUOR-WORKER/1 " %
                         "|".join(re.escape(m) for m in MODES))
# The Ctrl+C helper's and identify's exit codes, where the worker's exit codes are read.
EXIT_CODE_READERS = {"client", "doctor"}
EXIT_CODE = re.compile(r"(?<![\w.])(?:69|70)(?![\w.])")

TOKEN = re.compile(
    r'//[^\n]*'                                     # line comment
    r'|/\*.*?\*/'                                   # block comment
    r'|(?:u8|u|U|L)?R"([^(\s]*)\((.*?)\)\1"'         # raw string
    r'|(?:u8|u|U|L)?"((?:\\.|[^"\\\n])*)"'            # string
    r"|(?:u8|u|U|L)?'(?:\\.|[^'\\\n])*'",             # character
    re.S)


def sources(folder):
    for path in sorted(folder.glob("*")):
        if path.suffix in (".h", ".cpp"):
            yield path


def split(text):
    """(code with every comment and literal blanked, [(line, literal text)])"""
    code, literals, at = [], [], 0
    for m in TOKEN.finditer(text):
        code.append(text[at:m.start()])
        token = m.group(0)
        if not token.startswith(("//", "/*", "'")) and not token.endswith("'"):
            body = m.group(2) if m.group(2) is not None else m.group(3)
            literals.append((text.count("\n", 0, m.start()) + 1, body))
        code.append(re.sub(r"[^\n]", " ", token))
        at = m.end()
    code.append(text[at:])
    return "".join(code), literals


def arrows():
    for folder, forbidden in FORBIDDEN.items():
        for path in sources(SRC / folder):
            for target in INCLUDE.findall(path.read_text()):
                if target in forbidden:
                    yield f"{path.relative_to(SRC)} includes from src/{target}/"


def shared_literals():
    for folder in sorted(p for p in SRC.iterdir() if p.is_dir() and p.name != "protocol"):
        for path in sources(folder):
            code, literals = split(path.read_text())
            for line, body in literals:
                found = SHARED_TEXT.search(body)
                if found:
                    yield (f"{path.relative_to(SRC)}:{line} spells {found.group(0)!r} itself; "
                           "take it from protocol/worker_modes.h")
            if folder.name in EXIT_CODE_READERS:
                for m in EXIT_CODE.finditer(code):
                    line = code.count("\n", 0, m.start()) + 1
                    yield (f"{path.relative_to(SRC)}:{line} uses a bare {m.group(0)}; "
                           "take the worker's exit codes from protocol/worker_modes.h")


def main():
    found = list(arrows())
    for arrow in found:
        print("FAIL:", arrow)
    print(f"{len(found)} arrows against the layering")
    literals = list(shared_literals())
    for literal in literals:
        print("FAIL:", literal)
    print(f"{len(literals)} shared literals outside src/protocol/")
    return 1 if found or literals else 0


if __name__ == "__main__":
    sys.exit(main())
