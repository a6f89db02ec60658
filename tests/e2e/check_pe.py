"""The shipped exe is PE32+ x86-64, console, terminal-server aware, and imports only DLLs every
Windows has; with --known-dlls-only, only KnownDLLs."""

import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "netapi32.dll", "shell32.dll",
               "ole32.dll", "userenv.dll", "user32.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
               "ucrtbase.dll", "bcrypt.dll"}  # bcrypt: every Windows since Vista


# What Windows maps from \\KnownDlls, never from beside the exe (HKLM\SYSTEM\CurrentControlSet\
# Control\Session Manager\KnownDLLs, and ntdll.dll, which is always mapped first).
KNOWN_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ole32.dll", "shell32.dll",
              "user32.dll", "gdi32.dll", "oleaut32.dll", "combase.dll", "rpcrt4.dll",
              "sechost.dll", "shlwapi.dll", "ws2_32.dll", "ntdll.dll"}


def main(path, known_only=False):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", path], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    problems = []
    if "file format pei-x86-64" not in dump or not re.search(r"Magic\s+020b", dump):
        problems.append("not a PE32+ x86-64 image")
    if not re.search(r"Subsystem\s+00000003", dump):
        problems.append("not a console-subsystem image")
    # IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE: without it a Remote Desktop host may give
    # the process a per-user Windows folder.
    characteristics = re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", dump)
    if not characteristics or int(characteristics.group(1), 16) & 0x8000 == 0:
        problems.append("not terminal-server aware (DllCharacteristics lacks 0x8000)")
    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", dump)}
    extra = sorted(imports - SYSTEM_DLLS)
    if extra:
        problems.append("imports non-system DLLs: " + ", ".join(extra))
    if known_only:
        # A tool that may be copied and run elevated from Downloads: a DLL imported at start that
        # is not a KnownDLL would be looked for beside it first.
        unknown = sorted(imports - KNOWN_DLLS)
        if unknown:
            problems.append("imports DLLs that are not KnownDLLs (delay-load them): " +
                            ", ".join(unknown))
    print(f"{path}: imports {', '.join(sorted(imports))}")
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[-1], known_only="--known-dlls-only" in sys.argv[1:-1]))
