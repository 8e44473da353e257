#!/usr/bin/env python3
"""Writes the tokenizer's byte tables into include/oru/utils/json/classes.h.

The tables are plain constant data so that C code can include them; this script derives them
from the predicates below, and tests/json_classes_test.cpp checks every entry against the same
predicates at compile time. Run it after changing a predicate:

    scripts/gen-json-tables.py            # rewrite the tables in place
    scripts/gen-json-tables.py --check    # exit 1 when the header is not what it would write
"""

import pathlib
import sys

HEADER = pathlib.Path(__file__).resolve().parent.parent / "include/oru/utils/json/classes.h"
BEGIN = "/* BEGIN GENERATED TABLES (scripts/gen-json-tables.py) */\n"
END = "/* END GENERATED TABLES */\n"

WS, WORD, START, STR, END_, CONT = 0x001, 0x002, 0x004, 0x008, 0x010, 0x020
LEAD_SHIFT, ESC, HEX, UNESC_SHIFT = 6, 0x100, 0x200, 10
UNESC = {ord("b"): 1, ord("f"): 2, ord("n"): 3, ord("r"): 4, ord("t"): 5}
UNESC_BYTES = [0, 0x08, 0x0C, 0x0A, 0x0D, 0x09]


def class_of(c):
    ws = c in (0x00, 0x09, 0x0A, 0x0D, 0x20, ord(","))
    word = 0x21 <= c <= 0x7E and chr(c) not in '"#,:=\\]}'
    r = 0
    if ws:
        r |= WS
    if word:
        r |= WORD
    if word and chr(c) not in "[{":
        r |= START
    if 0x20 <= c <= 0x7F and chr(c) not in '"\\':
        r |= STR
    if ws or chr(c) in '"#:=]}':
        r |= END_
    if 0x80 <= c <= 0xBF:
        r |= CONT
    if 0xC0 <= c <= 0xDF:
        r |= 1 << LEAD_SHIFT
    elif 0xE0 <= c <= 0xEF:
        r |= 2 << LEAD_SHIFT
    elif 0xF0 <= c <= 0xF7:
        r |= 3 << LEAD_SHIFT
    if chr(c) in '"/\\bfnrtu':
        r |= ESC
    if chr(c) in "0123456789abcdefABCDEF":
        r |= HEX
    r |= UNESC.get(c, 0) << UNESC_SHIFT
    return r


def unesc_of(c):
    """What a backslash followed by c stands for when c does not start a u-escape."""
    return UNESC_BYTES[UNESC[c]] if c in UNESC else c


def rows(values, fmt):
    out = []
    for i in range(0, 256, 8):
        out.append("\t\t" + ", ".join(fmt(v) for v in values[i:i + 8]) + ",  /* 0x%02x */" % i)
    return "\n".join(out) + "\n"


def tables():
    return (
        BEGIN
        + "ORU_JSON_PRIV_TABLE struct oru_json_class_table oru_json_class = {{\n"
        + rows([class_of(c) for c in range(256)], lambda v: "0x%04x" % v)
        + "}};\n\n"
        + "ORU_JSON_PRIV_TABLE struct oru_json_priv_unesc_table oru_json_priv_unesc = {{\n"
        + rows([unesc_of(c) for c in range(256)], lambda v: "(char)0x%02x" % v)
        + "}};\n"
        + END
    )


def main():
    text = HEADER.read_text()
    a, b = text.index(BEGIN), text.index(END) + len(END)
    new = text[:a] + tables() + text[b:]
    if "--check" in sys.argv[1:]:
        sys.exit(0 if new == text else 1)
    HEADER.write_text(new)


if __name__ == "__main__":
    main()
