#!/usr/bin/env python3
"""The shipped Parvex.dll has no C runtime start-up, so nothing would run a dynamic initialiser or a TLS
callback in it: the lists of static constructors and destructors that the linker puts between its markers
must be empty, and the DLL must have no TLS directory. A global that needed an initialiser would stay zero
in the DLL while the tests' statically linked copy of the same code set it.

    start_up_test.py build/release/bin/Parvex.dll build/release/Parvex.map
"""
import re
import struct
import sys

dll_path, map_path = sys.argv[1:3]
problems = []

with open(dll_path, "rb") as f:
    image = f.read()
pe = struct.unpack_from("<I", image, 0x3C)[0]
if image[pe:pe + 4] != b"PE\0\0":
    sys.exit(f"{dll_path} is not a PE file")
sections_count = struct.unpack_from("<H", image, pe + 6)[0]
optional = pe + 24
optional_size = struct.unpack_from("<H", image, pe + 20)[0]
image_base = struct.unpack_from("<I", image, optional + 28)[0]
tls_rva, tls_size = struct.unpack_from("<II", image, optional + 96 + 9 * 8)
if tls_rva or tls_size:
    problems.append(f"a TLS directory (RVA 0x{tls_rva:x}, {tls_size} bytes), whose callbacks nothing of ours runs")
sections = []
for i in range(sections_count):
    at = optional + optional_size + 40 * i
    virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", image, at + 8)
    sections.append((rva, max(virtual_size, raw_size), raw_at))


def read_word(address):
    rva = address - image_base
    for start, size, raw_at in sections:
        if start <= rva < start + size:
            return struct.unpack_from("<I", image, raw_at + rva - start)[0]
    return None


# ld's script: "__CTOR_LIST__ = .", "LONG -1", the input sections, "LONG 0"; the same for __DTOR_LIST__.
with open(map_path) as f:
    lines = f.read().splitlines()
for marker in ("__CTOR_LIST__", "__DTOR_LIST__"):
    starts = [i for i, line in enumerate(lines) if re.search(r"\s" + marker + r" = \.$", line)]
    if len(starts) != 1:
        problems.append(f"the map names {marker} {len(starts)} times, not once")
        continue
    i = starts[0] + 1
    first = re.match(r"^\s+0x([0-9a-f]+)\s+0x4 LONG 0x(f+|-1)", lines[i])
    if not first:
        problems.append(f"{marker} does not start with the linker's -1: {lines[i].strip()}")
        continue
    address = int(first.group(1), 16)
    entries = []
    for line in lines[i + 1:]:
        if re.match(r"^\s+0x[0-9a-f]+\s+0x4 LONG 0x0$", line):
            break
        found = re.match(r"^\s*(\S+)?\s+0x[0-9a-f]+\s+0x([0-9a-f]+)\s+(\S.*)$", line)
        if found and int(found.group(2), 16) != 0:
            entries.append(line.strip())
    if entries:
        problems.append(f"{marker} holds {len(entries)} entries: " + "; ".join(entries))
    # The DLL itself holds the two markers side by side: the map is the shipped file's.
    elif (read_word(address), read_word(address + 4)) != (0xFFFFFFFF, 0):
        problems.append(f"the DLL's {marker} at 0x{address:x} is not an empty list: the map is not its map")

if problems:
    print("\n".join(problems))
    sys.exit(1)
print("no dynamic initialisers, finalisers or TLS callbacks")
