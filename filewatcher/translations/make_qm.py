#!/usr/bin/python3
"""Compiles a Qt Linguist .ts file into the .qm form QTranslator loads.

The build machines carry Qt's libraries but not its Linguist tools, so the
few translations of the file watcher are compiled here. Only what those
files use is written: plain messages (no plurals), looked up by context and
source text. Usage: make_qm.py IN.ts OUT.qm
"""

import struct
import sys
import xml.etree.ElementTree as ET

MAGIC = bytes([0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
               0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD])
BLOCK_HASHES, BLOCK_MESSAGES = 0x42, 0x69
TAG_END, TAG_TRANSLATION, TAG_SOURCE, TAG_CONTEXT = 1, 3, 6, 7


def elf_hash(data):
    h = 0
    for byte in data:
        h = ((h << 4) + byte) & 0xFFFFFFFF
        g = h & 0xF0000000
        if g:
            h ^= g >> 24
        h &= ~g & 0xFFFFFFFF
    return h or 1


def field(tag, data):
    return struct.pack(">BI", tag, len(data)) + data


def compile_ts(path):
    messages = []
    for context in ET.parse(path).getroot().iter("context"):
        name = context.findtext("name", "").encode("utf-8")
        for message in context.iter("message"):
            source = message.findtext("source", "").encode("utf-8")
            translation = message.find("translation")
            if translation is None or translation.get("type") in ("unfinished", "obsolete", "vanished"):
                continue
            text = (translation.text or "").encode("utf-16-be")
            messages.append((name, source, text))

    body = b""
    hashes = []
    for context, source, text in messages:
        hashes.append((elf_hash(source), len(body)))
        body += (field(TAG_TRANSLATION, text) + field(TAG_SOURCE, source)
                 + field(TAG_CONTEXT, context) + bytes([TAG_END]))
    # The translator finds a message by binary search over the hashes.
    table = b"".join(struct.pack(">II", h, offset) for h, offset in sorted(hashes))
    return (MAGIC + struct.pack(">BI", BLOCK_HASHES, len(table)) + table
            + struct.pack(">BI", BLOCK_MESSAGES, len(body)) + body)


def main():
    data = compile_ts(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
