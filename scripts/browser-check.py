#!/usr/bin/env python3
"""Opens a quorvel-validate --html page in headless Chromium and checks what a reader sees.

usage: browser-check.py PAGE --checks N [--fail ID] [--screenshot OUT.png] [--tall-screenshot OUT.png]

--dump-dom must hold N check rows and the page's plots (an <svg> per plot, and the histogram,
line, bar and grid drawings among them when the page has those checks); a screenshot at
1280x900 must not be blank, and with --fail ID the first row must be that check's failure and
its red row must be in the screenshot. The PNG is decoded here with zlib alone. --tall-screenshot
also keeps one 1280x1800 screenshot (the rows and, below them, the first checks' plots).
Exit status 0 when every check holds, 1 with the reasons otherwise, 2 when Chromium is missing.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

# The colours the page's style gives a failing row and a failing verdict badge.
FAIL_ROW = (0xFD, 0xEC, 0xEC)
FAIL_BADGE = (0xC6, 0x28, 0x28)
PASS_BADGE = (0x2E, 0x7D, 0x32)
WIDTH, HEIGHT = 1280, 900
TALL = 1800


def chromium_binary():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def run_chromium(binary, page, *extra):
    """Runs Chromium once on page with the flags every run takes, in a new empty profile."""
    with tempfile.TemporaryDirectory(prefix="qv-browser-") as profile:
        args = [binary, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + profile]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium refuses to start its sandbox as root
        args += list(extra)
        args.append("file://" + os.path.abspath(page))
        return subprocess.run(args, capture_output=True, timeout=180, check=False)


def decode_png(data):
    """(width, height, rows): rows[y] a bytes object of RGB triples. 8-bit RGB or RGBA only."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if header is None:
        raise ValueError("no IHDR chunk")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace != 0:
        raise ValueError("PNG kind not handled: depth %d, colour type %d, interlace %d" % (depth, colour, interlace))
    bpp = 3 if colour == 2 else 4
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        if kind == 1:
            for i in range(bpp, stride):
                cur[i] = (cur[i] + cur[i - bpp]) & 0xFF
        elif kind == 2:
            for i in range(stride):
                cur[i] = (cur[i] + prev[i]) & 0xFF
        elif kind == 3:
            for i in range(stride):
                left = cur[i - bpp] if i >= bpp else 0
                cur[i] = (cur[i] + ((left + prev[i]) >> 1)) & 0xFF
        elif kind == 4:
            for i in range(stride):
                a = cur[i - bpp] if i >= bpp else 0
                b = prev[i]
                c = prev[i - bpp] if i >= bpp else 0
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                cur[i] = (cur[i] + pred) & 0xFF
        elif kind != 0:
            raise ValueError("bad filter type %d in row %d" % (kind, y))
        prev = cur
        if bpp == 4:
            rgb = bytearray()
            for i in range(0, stride, 4):
                rgb += cur[i:i + 3]
            rows.append(bytes(rgb))
        else:
            rows.append(bytes(cur))
    return width, height, rows


def count(row, colour):
    """Pixels of exactly this colour in a row of RGB triples."""
    needle = bytes(colour)
    return sum(1 for i in range(0, len(row), 3) if row[i:i + 3] == needle)


def check_dom(dom, checks, fail):
    problems = []
    rows = re.findall(r'<tr class="check (pass|warn|skip|fail)" data-check="([^"]*)"', dom)
    if len(rows) != checks:
        problems.append("the DOM has %d check rows, not %d" % (len(rows), checks))
    ids = [i for _, i in rows]
    if len(set(ids)) != len(ids):
        problems.append("a check has more than one row")
    plots = dom.count("<svg ")
    drawn = {
        "process.realtime": ('class="bucket"', "a callback-time histogram"),
        "lifecycle.loop": ('class="series s0 fit"', "a fitted growth line"),
        "process.quanta": ('class="cell ', "a grid of cases"),
        "init.arguments": ('class="bar ', "outcome bars"),
    }
    want_plots = 0
    for check_id, (needle, what) in drawn.items():
        if check_id in ids:
            want_plots += 1
            if needle not in dom:
                problems.append("no %s in the DOM (%s)" % (what, check_id))
    if plots < want_plots:
        problems.append("the DOM has %d plots, fewer than the %d its checks draw" % (plots, want_plots))
    if fail is not None:
        if not rows or rows[0] != ("fail", fail):
            problems.append("the first row is %s, not the failure of %s" % (rows[0] if rows else "missing", fail))
    return problems, len(rows), plots


def check_screenshot(png, fail):
    problems = []
    width, height, rows = decode_png(png)
    if (width, height) != (WIDTH, HEIGHT):
        problems.append("the screenshot is %dx%d, not %dx%d" % (width, height, WIDTH, HEIGHT))
    colours = set()
    background = rows[height // 2][0:3]
    busy = 0
    for y in range(0, height, 4):
        row = rows[y]
        for i in range(0, len(row), 12):
            px = row[i:i + 3]
            colours.add(px)
            busy += px != background
    sampled = (height // 4) * (width // 4)
    if len(colours) < 20 or busy < sampled // 20:
        problems.append("the screenshot looks blank: %d colours, %d of %d sampled pixels off the background"
                        % (len(colours), busy, sampled))
    if fail is not None:
        band = [y for y in range(height) if count(rows[y], FAIL_ROW) > width // 3]
        badge = sum(count(rows[y], FAIL_BADGE) for y in band)
        if len(band) < 15 or badge < 200:
            problems.append("no failing row in the screenshot: %d lines of its colour, %d badge pixels"
                            % (len(band), badge))
    elif sum(count(rows[y], PASS_BADGE) for y in range(height)) < 200:
        problems.append("no pass verdict in the screenshot")
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("page")
    ap.add_argument("--checks", type=int, required=True)
    ap.add_argument("--fail")
    ap.add_argument("--screenshot")
    ap.add_argument("--tall-screenshot")
    a = ap.parse_args()
    binary = chromium_binary()
    if binary is None:
        print("browser-check: no chromium (scripts/setup-browser.sh installs it)", file=sys.stderr)
        return 2
    problems = []
    dom = run_chromium(binary, a.page, "--dump-dom")
    if dom.returncode != 0:
        problems.append("chromium --dump-dom failed (%d): %s" % (dom.returncode, dom.stderr.decode(errors="replace")[-500:]))
    found, n_rows, n_plots = check_dom(dom.stdout.decode("utf-8", errors="replace"), a.checks, a.fail)
    problems += found
    with tempfile.TemporaryDirectory(prefix="qv-shot-") as d:
        shot = os.path.join(d, "page.png")
        r = run_chromium(binary, a.page, "--hide-scrollbars", "--window-size=%d,%d" % (WIDTH, HEIGHT),
                         "--screenshot=" + shot)
        if r.returncode != 0 or not os.path.exists(shot):
            problems.append("chromium --screenshot failed (%d): %s" % (r.returncode, r.stderr.decode(errors="replace")[-500:]))
        else:
            with open(shot, "rb") as f:
                png = f.read()
            problems += check_screenshot(png, a.fail)
            if a.screenshot:
                shutil.copyfile(shot, a.screenshot)
        if a.tall_screenshot:
            r = run_chromium(binary, a.page, "--hide-scrollbars", "--window-size=%d,%d" % (WIDTH, TALL),
                             "--screenshot=" + a.tall_screenshot)
            if r.returncode != 0 or not os.path.exists(a.tall_screenshot):
                problems.append("chromium --screenshot at %dx%d failed (%d)" % (WIDTH, TALL, r.returncode))
    for p in problems:
        print("browser-check: %s: %s" % (a.page, p), file=sys.stderr)
    if problems:
        return 1
    print("browser-check: %s: %d check rows, %d plots, screenshot %dx%d not blank%s"
          % (a.page, n_rows, n_plots, WIDTH, HEIGHT, ", the failure of %s in view" % a.fail if a.fail else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
