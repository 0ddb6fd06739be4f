#!/usr/bin/env python3
"""Turns a shared library into a loadable DuckDB extension: a copy of it with DuckDB's footer.

DuckDB reads the last 512 bytes of an extension file: eight fields of 32 bytes, each text padded
with NUL bytes and the eight written last field first, then a 256-byte signature, all zero here:
the extension is unsigned and loads where allow_unsigned_extensions is set. Before them go 22 bytes
that make the footer a WebAssembly custom section named duckdb_signature, as DuckDB's own tools
write it on every platform; after an ELF image they are bytes that nothing reads.

The fields, in DuckDB's order: 0 the magic "4", 1 the platform (linux_amd64...), 2 the C API
version for the ABI type C_STRUCT, 3 the extension's version, 4 the ABI type, 5 to 7 unused.

Usage: append_metadata.py LIBRARY EXTENSION --platform P --api-version vX.Y.Z --version vX.Y.Z
"""
import argparse
import os

FIELD_BYTES = 32
SIGNATURE_BYTES = 256
SECTION_NAME = b"duckdb_signature"


def leb128(value):
    """VALUE as an unsigned LEB128 number, WebAssembly's way of writing lengths."""
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def field(text):
    data = text.encode("ascii")
    if len(data) > FIELD_BYTES:
        raise SystemExit(f"append_metadata: {text!r} is longer than {FIELD_BYTES} bytes")
    return data.ljust(FIELD_BYTES, b"\0")


def footer(platform, api_version, version):
    fields = [field("4"), field(platform), field(api_version), field(version), field("C_STRUCT")]
    fields += [field("")] * (8 - len(fields))
    payload = b"".join(reversed(fields)) + bytes(SIGNATURE_BYTES)
    section = leb128(len(SECTION_NAME)) + SECTION_NAME + leb128(len(payload)) + payload
    return b"\0" + leb128(len(section)) + section


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("library")
    parser.add_argument("extension")
    parser.add_argument("--platform", required=True)
    parser.add_argument("--api-version", required=True)
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    with open(args.library, "rb") as f:
        image = f.read()
    # Written under a temporary name and renamed, so that a half-written file never loads.
    partial = args.extension + ".partial"
    with open(partial, "wb") as f:
        f.write(image + footer(args.platform, args.api_version, args.version))
    os.replace(partial, args.extension)


if __name__ == "__main__":
    main()
