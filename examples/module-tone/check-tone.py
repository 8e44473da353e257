#!/usr/bin/env python3
"""Checks a recorded sine: check-tone.py FILE.wav FREQ [VOLUME]

Reads a WAV file (16- or 32-bit PCM, 32- or 64-bit float, plain or extensible fmt chunk) with
the standard library alone and checks its first channel:
  - the frequency, from the first to the last rising zero crossing (interpolated), lies within
    0.01 Hz of FREQ;
  - every sample continues the sine: for a sine x, x[n+1] - 2 cos(w) x[n] + x[n-1] = 0, so a seam
    anywhere (a lost, repeated or restarted stretch at a block boundary) shows as a residual far
    above the rounding of the format;
  - the peak lies within 1% of VOLUME (default 0.5) of full scale.
Prints what it measured; exits 0 when every check holds, 1 when one fails, 2 on a file it cannot
read.
"""
import math
import struct
import sys

PCM, FLOAT, EXTENSIBLE = 1, 3, 0xFFFE


def read_wav(path):
    with open(path, "rb") as f:
        data = f.read()
    if data[0:4] != b"RIFF" or data[8:12] != b"WAVE":
        raise ValueError("not a RIFF WAVE file")
    pos, fmt, samples = 12, None, None
    while pos + 8 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack_from("<I", data, pos + 4)[0]
        body = data[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            tag, channels, rate = struct.unpack_from("<HHI", body, 0)
            bits = struct.unpack_from("<H", body, 14)[0]
            if tag == EXTENSIBLE:
                tag = struct.unpack_from("<H", body, 24)[0]  # the sub-format GUID's first field
            fmt = (tag, channels, rate, bits)
        elif cid == b"data":
            samples = body
        pos += 8 + size + (size & 1)
    if fmt is None or samples is None:
        raise ValueError("no fmt or data chunk")
    tag, channels, rate, bits = fmt
    codes = {(PCM, 16): ("h", 32768.0), (PCM, 32): ("i", 2147483648.0), (FLOAT, 32): ("f", 1.0),
             (FLOAT, 64): ("d", 1.0)}
    if (tag, bits) not in codes:
        raise ValueError(f"unsupported encoding: tag {tag}, {bits} bits")
    code, scale = codes[(tag, bits)]
    width = bits // 8
    frames = len(samples) // (width * channels)
    values = struct.unpack_from(f"<{frames * channels}{code}", samples, 0)
    first = [v / scale for v in values[0::channels]]
    quantum = 1.0 / scale if tag == PCM else (2.0 ** -23 if bits == 32 else 2.0 ** -52)
    return first, rate, channels, quantum


def rising_crossings(x):
    """Fractional sample positions where x goes from below 0 to 0 or above."""
    out = []
    for n in range(1, len(x)):
        a, b = x[n - 1], x[n]
        if a < 0.0 <= b:
            out.append(n - 1 + (-a) / (b - a))
    return out


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip().splitlines()[0], file=sys.stderr)
        return 2
    path, freq = argv[1], float(argv[2])
    volume = float(argv[3]) if len(argv) == 4 else 0.5
    try:
        x, rate, channels, quantum = read_wav(path)
    except (OSError, ValueError, struct.error) as e:
        print(f"check-tone: {path}: {e}", file=sys.stderr)
        return 2
    ok = True
    crossings = rising_crossings(x)
    if len(x) < rate // 10 or len(crossings) < 3:
        print(f"check-tone: {path}: {len(x)} frames, too short to measure", file=sys.stderr)
        return 1
    periods = len(crossings) - 1
    measured = periods * rate / (crossings[-1] - crossings[0])
    print(f"{path}: {len(x)} frames at {rate} Hz, {channels} channels; frequency {measured:.5f} Hz "
          f"over {periods} periods (expected {freq} Hz)")
    if abs(measured - freq) > 0.01:
        print(f"check-tone: the frequency is off by {measured - freq:+.5f} Hz (limit 0.01 Hz)", file=sys.stderr)
        ok = False

    k = 2.0 * math.cos(2.0 * math.pi * freq / rate)
    worst, at = 0.0, 0
    for n in range(1, len(x) - 1):
        r = abs(x[n + 1] - k * x[n] + x[n - 1])
        if r > worst:
            worst, at = r, n
    # Each of the three samples may be off by half a step of the format; the rest is slack for
    # the rounding of the phase.
    limit = 4.0 * quantum + 1e-6
    print(f"{path}: largest residual {worst:.3g} at frame {at} (limit {limit:.3g})")
    if worst > limit:
        print(f"check-tone: the sine breaks at frame {at}: residual {worst:.3g}", file=sys.stderr)
        ok = False

    peak = max(abs(v) for v in x)
    print(f"{path}: peak {peak:.5f} (expected {volume})")
    if abs(peak - volume) > 0.01 * volume + quantum:
        print(f"check-tone: the peak is {peak:.5f}, not {volume}", file=sys.stderr)
        ok = False
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
