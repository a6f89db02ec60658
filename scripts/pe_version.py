"""The version resource of a PE image (an exe or a DLL), read without Windows: the file version
and product version of its VS_FIXEDFILEINFO, and the language of the resource; and how many
resources of each type the image has.

    pe_version.py IMAGE...     prints "file-version product-version language path" per image

scripts/package fills the File table from it and the tests compare the two."""

import struct
import sys
from pathlib import Path

RT_VERSION = 16
VS_FIXEDFILEINFO_SIGNATURE = 0xFEEF04BD


class NotVersioned(Exception):
    """The file is no PE image, or one without a version resource."""


def _sections(data):
    if data[:2] != b"MZ" or len(data) < 0x40:
        raise NotVersioned("not a PE image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotVersioned("not a PE image")
    count, _, _, _, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -1 - optional)
    if directories < optional:
        raise NotVersioned("unknown optional header")
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    sections = [struct.unpack_from("<IIII", data, table + 40 * i + 8) for i in range(count)]
    return resource_rva, resource_size, sections


def _offset(sections, rva):
    for virtual_size, address, raw_size, raw_pointer in sections:
        if address <= rva < address + max(virtual_size, raw_size):
            return raw_pointer + rva - address
    raise NotVersioned(f"RVA {rva:#x} is in no section")


def _first_entry(data, base, directory, wanted_id=None):
    """(id, offset of the subdirectory or data entry) of the first entry, or of wanted_id."""
    named, ids = struct.unpack_from("<HH", data, directory + 12)
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        entry_id = None if name & 0x80000000 else name
        if wanted_id is None or entry_id == wanted_id:
            return entry_id, base + (target & 0x7FFFFFFF), bool(target & 0x80000000)
    raise NotVersioned("no version resource")


def resources(path):
    """{resource type id: number of resources of that type} of the image at path."""
    data = Path(path).read_bytes()
    try:
        resource_rva, _, sections = _sections(data)
        if resource_rva == 0:
            return {}
        base = _offset(sections, resource_rva)
        counts = {}
        named, ids = struct.unpack_from("<HH", data, base + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + 16 + 8 * i)
            if name & 0x80000000 or not target & 0x80000000:
                continue
            sub = base + (target & 0x7FFFFFFF)
            counts[name] = sum(struct.unpack_from("<HH", data, sub + 12))
        return counts
    except struct.error:
        raise NotVersioned("truncated image") from None


def read(path):
    """{"file": "a.b.c.d", "product": "a.b.c.d", "language": int} of the image at path."""
    data = Path(path).read_bytes()
    try:
        resource_rva, _, sections = _sections(data)
        if resource_rva == 0:
            raise NotVersioned("no resources")
        base = _offset(sections, resource_rva)
        _, names, is_dir = _first_entry(data, base, base, RT_VERSION)
        if not is_dir:
            raise NotVersioned("malformed resource directory")
        _, languages, is_dir = _first_entry(data, base, names)
        if not is_dir:
            raise NotVersioned("malformed resource directory")
        language, entry, is_dir = _first_entry(data, base, languages)
        if is_dir:
            raise NotVersioned("malformed resource directory")
        rva, size = struct.unpack_from("<II", data, entry)
        blob = data[_offset(sections, rva):][:size]
    except struct.error:
        raise NotVersioned("truncated image") from None
    at = blob.find(struct.pack("<I", VS_FIXEDFILEINFO_SIGNATURE))
    if at < 0 or len(blob) < at + 24:
        raise NotVersioned("no VS_FIXEDFILEINFO")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", blob, at + 8)

    def text(ms, ls):
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    return {"file": text(file_ms, file_ls), "product": text(product_ms, product_ls),
            "language": language or 0}


def main(argv):
    status = 0
    for path in argv:
        try:
            v = read(path)
            print(v["file"], v["product"], v["language"], path)
        except NotVersioned as e:
            print(f"{path}: {e}", file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
