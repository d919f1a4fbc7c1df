#!/usr/bin/env python3
"""Writes a C++ source holding the DER bytes of every certificate in a PEM bundle.

Usage: embed_trust_roots.py BUNDLE.pem OUTPUT.cpp
The program's S3 trust store is fixed at build time from this output; nothing is read at run time.
"""
import base64
import re
import sys

BLOCK = re.compile(r"-----BEGIN CERTIFICATE-----\s*(.*?)\s*-----END CERTIFICATE-----", re.S)


def main():
    source, output = sys.argv[1], sys.argv[2]
    with open(source, encoding="ascii") as f:
        text = f.read()
    ders = []
    for body in BLOCK.findall(text):
        der = base64.b64decode("".join(body.split()), validate=True)
        if der not in ders:
            ders.append(der)
    if not ders:
        sys.exit(f"no certificates in {source}")
    lines = [
        "// Generated at build time by cmake/embed_trust_roots.py; do not edit.",
        '#include "core/adapters/storage/s3_trust_roots.hpp"',
        "",
        "namespace quillmere_core::adapters::storage {",
        "namespace {",
    ]
    for i, der in enumerate(ders):
        lines.append(f"constexpr std::uint8_t kRoot{i}[] = {{")
        for start in range(0, len(der), 20):
            lines.append("    " + ",".join(str(b) for b in der[start:start + 20]) + ",")
        lines.append("};")
    lines.append("constexpr std::span<const std::uint8_t> kRoots[] = {")
    lines.extend(f"    kRoot{i}," for i in range(len(ders)))
    lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("std::span<const std::span<const std::uint8_t>> trust_root_ders() { return kRoots; }")
    lines.append("")
    lines.append("}  // namespace quillmere_core::adapters::storage")
    with open(output, "w", encoding="ascii") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
