"""The shipped images are PE32+ x86-64, console, terminal-server aware, and import only DLLs
every Windows has; with --known-dlls-only, only KnownDLLs (and those --also names). --library:
a DLL loaded by one host, of no subsystem of its own. With --dll HEADER DEF the image is the
client library: a DLL with a version resource whose exports are exactly the functions HEADER
declares, which are exactly DEF's. With --message-table the image carries the Event Log's
message table (the worker, whose event source names it).

    check_pe.py [--known-dlls-only [--also DLL]] [--message-table] [--library | --dll HEADER DEF] IMAGE
"""

import argparse
import re
import subprocess
import sys

import client_header

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll", "netapi32.dll", "shell32.dll",
               "ole32.dll", "userenv.dll", "user32.dll", "api-ms-win-crt-runtime-l1-1-0.dll",
               "ucrtbase.dll", "bcrypt.dll"}  # bcrypt: every Windows since Vista

# What Windows maps from \\KnownDlls, never from beside the exe (HKLM\SYSTEM\CurrentControlSet\
# Control\Session Manager\KnownDLLs, and ntdll.dll, which is always mapped first).
KNOWN_DLLS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll", "ole32.dll", "shell32.dll",
              "user32.dll", "gdi32.dll", "oleaut32.dll", "combase.dll", "rpcrt4.dll",
              "sechost.dll", "shlwapi.dll", "ws2_32.dll", "ntdll.dll"}


def image_problems(dump):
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
    return imports, problems


def exported_names(dump):
    """The names of objdump's export name table ("[   0] QuorClientCreate")."""
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return []
    return re.findall(r"^\s+\[\s*\d+\]\s+(\S+)\s*$", table[1].split("\n\n", 1)[0], re.M)


def dll_problems(dump, header, def_file):
    problems = []
    flags = re.search(r"^Characteristics\s+0x([0-9a-fA-F]+)", dump, re.M)
    if not flags or int(flags.group(1), 16) & 0x2000 == 0:
        problems.append("not a DLL (Characteristics lacks IMAGE_FILE_DLL)")
    # RT_VERSION is resource type 16.
    if not re.search(r"Type Table:.*\n.*Entry: ID: 0x000010,", dump):
        problems.append("no version resource")
    declared = client_header.header_functions(header)
    listed = client_header.def_exports(def_file)
    exported = exported_names(dump)
    if listed != declared:
        problems.append(f"the .def differs from the header: only in the header "
                        f"{sorted(set(declared) - set(listed))}, only in the .def "
                        f"{sorted(set(listed) - set(declared))}")
    if sorted(exported) != declared:
        problems.append(f"exports differ from the header: missing "
                        f"{sorted(set(declared) - set(exported))}, extra "
                        f"{sorted(set(exported) - set(declared))}")
    mangled = [name for name in exported if name.startswith(("_Z", "?"))]
    if mangled:
        problems.append("exports C++ symbols: " + ", ".join(mangled))
    return problems


def main(argv):
    parser = argparse.ArgumentParser()
    parser.add_argument("--known-dlls-only", action="store_true")
    parser.add_argument("--dll", nargs=2, metavar=("HEADER", "DEF"))
    parser.add_argument("--message-table", action="store_true")
    # A DLL that only a given host loads (the package's custom actions): its subsystem is not
    # a console's, and --also names the host's DLLs it may import besides the KnownDLLs.
    parser.add_argument("--library", action="store_true")
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("image")
    args = parser.parse_args(argv)
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", args.image], check=True,
                          stdout=subprocess.PIPE, text=True).stdout
    imports, problems = image_problems(dump)
    if args.library:
        problems = [p for p in problems if "console-subsystem" not in p and
                    "terminal-server" not in p and "non-system" not in p]
        imports_allowed = KNOWN_DLLS | {a.lower() for a in args.also}
    else:
        imports_allowed = KNOWN_DLLS
    if args.known_dlls_only:
        # A tool that may be copied and run elevated from Downloads: a DLL imported at start that
        # is not a KnownDLL would be looked for beside it first.
        unknown = sorted(imports - imports_allowed)
        if unknown:
            problems.append("imports DLLs that are not KnownDLLs (delay-load them): " +
                            ", ".join(unknown))
    # RT_MESSAGETABLE is resource type 11: an entry of the resource directory's type table, which
    # objdump prints three spaces in (the name and language tables below each type go deeper).
    rsrc = dump.split("Type Table:", 1)[-1]
    types = re.findall(r"^[0-9a-f]+   Entry: ID: (0x[0-9a-f]+),", rsrc, re.MULTILINE)
    if args.message_table and not any(int(t, 16) == 11 for t in types):
        problems.append("no message table resource")
    if args.dll:
        problems += dll_problems(dump, *args.dll)
        print(f"{args.image}: exports {len(exported_names(dump))} names")
    print(f"{args.image}: imports {', '.join(sorted(imports))}")
    for p in problems:
        print("FAIL:", p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
