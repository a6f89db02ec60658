"""Includes point down: the client library and quor-doctor reach what they share with the
worker and the service through src/protocol/ (and the lower rooms), never into the service's or
the tunnel worker's own files; src/protocol/ itself stands on src/common/ alone, and the trust
rules do not reach up into the tunnel or the service. Prints every arrow that breaks a rule."""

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


def arrows():
    for folder, forbidden in FORBIDDEN.items():
        for path in sorted((SRC / folder).glob("*")):
            if path.suffix not in (".h", ".cpp"):
                continue
            for target in INCLUDE.findall(path.read_text()):
                if target in forbidden:
                    yield f"{path.relative_to(SRC)} includes from src/{target}/"


def main():
    found = list(arrows())
    for arrow in found:
        print("FAIL:", arrow)
    print(f"{len(found)} arrows against the layering")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
