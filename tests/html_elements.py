#!/usr/bin/env python3
"""Parses an HTML page with html5lib in strict mode (any parse error fails) and prints its
elements in document order, one a line: the tag (with its namespace for SVG), its attribute
names and its class. Two pages written from the same results with different texts must print
the same lines: a text that made an element of its own would show as a line more.

usage: html_elements.py FILE   exit 0 and the lines; 1 and the parse error; 2 html5lib missing
"""
import sys

try:
    import html5lib
except ImportError:
    print("html5lib is missing: install python3-html5lib (scripts/setup.sh does)", file=sys.stderr)
    sys.exit(2)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
    try:
        doc = parser.parse(data, transport_encoding="utf-8")
    except html5lib.html5parser.ParseError as e:
        print("parse error: %s" % e, file=sys.stderr)
        return 1
    for el in doc.iter():
        if not isinstance(el.tag, str):
            continue  # comments
        names = sorted(el.attrib.keys())
        print(el.tag, " ".join(names), "class=" + el.attrib.get("class", ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
