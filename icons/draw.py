#!/usr/bin/env python3
"""Draws the Quillora bundle icons from one shape description.

    draw.py [OUTDIR]            write the six bundle icon files and, in
                                OUTDIR/hicolor, one PNG per desktop icon size
                                (default OUTDIR: this folder)
    draw.py --rgba SIZE FILE    write the raw RGBA rendering at SIZE px (no PNG)

Standard library only, and deterministic: running it again writes the same
bytes, so the committed files can be checked against the script.
"""
import math
import os
import struct
import sys
import zlib

# The picture, in unit coordinates (0..1, y pointing down). Layers are opaque
# and painted in order; a later layer hides an earlier one.
TILE_RADIUS = 0.225
WHITE = (255, 255, 255)
GREY = (0x6A, 0x70, 0x6A)
GREEN = (0x7C, 0x9A, 0x76)

RING_CENTRE = (0.5, 0.475)
RING_RADIUS = 0.235  # centre line of the stroke
RING_WIDTH = 0.1

TAIL_FROM = (0.585, 0.605)
TAIL_TO = (0.775, 0.795)
TAIL_WIDTH = 0.105
# White band around the tail where it crosses the ring, so the two strokes
# stay apart even at 32 px.
TAIL_GAP = 0.04

SUPERSAMPLE = 12  # samples per axis for pixels on an edge


def rounded_tile(x, y):
    qx = abs(x - 0.5) - (0.5 - TILE_RADIUS)
    qy = abs(y - 0.5) - (0.5 - TILE_RADIUS)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return math.sqrt(ox * ox + oy * oy) + min(max(qx, qy), 0.0) - TILE_RADIUS


def ring(x, y):
    dx, dy = x - RING_CENTRE[0], y - RING_CENTRE[1]
    return abs(math.sqrt(dx * dx + dy * dy) - RING_RADIUS) - RING_WIDTH / 2


def segment_distance(x, y, a, b):
    px, py = x - a[0], y - a[1]
    bx, by = b[0] - a[0], b[1] - a[1]
    t = max(0.0, min(1.0, (px * bx + py * by) / (bx * bx + by * by)))
    dx, dy = px - bx * t, py - by * t
    return math.sqrt(dx * dx + dy * dy)


def tail_gap(x, y):
    return segment_distance(x, y, TAIL_FROM, TAIL_TO) - TAIL_WIDTH / 2 - TAIL_GAP


def tail(x, y):
    return segment_distance(x, y, TAIL_FROM, TAIL_TO) - TAIL_WIDTH / 2


def _ring_box():
    r = RING_RADIUS + RING_WIDTH / 2
    return (RING_CENTRE[0] - r, RING_CENTRE[1] - r, RING_CENTRE[0] + r, RING_CENTRE[1] + r)


def _tail_box(extra):
    r = TAIL_WIDTH / 2 + extra
    return (min(TAIL_FROM[0], TAIL_TO[0]) - r, min(TAIL_FROM[1], TAIL_TO[1]) - r,
            max(TAIL_FROM[0], TAIL_TO[0]) + r, max(TAIL_FROM[1], TAIL_TO[1]) + r)


# (signed distance, colour, box holding the shape): negative distance is inside.
LAYERS = [
    (rounded_tile, WHITE, (0.0, 0.0, 1.0, 1.0)),
    (ring, GREY, _ring_box()),
    (tail_gap, WHITE, _tail_box(TAIL_GAP)),
    (tail, GREEN, _tail_box(0.0)),
]


def sample(x, y):
    """Colour of the topmost layer covering the point, or None."""
    for shape, colour, _ in reversed(LAYERS):
        if shape(x, y) < 0:
            return colour
    return None


def render(size):
    """Straight-alpha RGBA bytes, rows top to bottom."""
    out = bytearray()
    unit = 1.0 / size
    # A pixel whose centre lies farther than this from every edge is uniform.
    reach = unit * 0.7072
    n = SUPERSAMPLE
    for row in range(size):
        for col in range(size):
            cx, cy = (col + 0.5) * unit, (row + 0.5) * unit
            # Far from every edge the pixel takes one colour. A shape whose
            # box, widened by the reach, misses the pixel is farther than
            # that and needs no distance.
            colour = None
            uniform = True
            for shape, layer_colour, (x0, y0, x1, y1) in LAYERS:
                if cx < x0 - reach or cx > x1 + reach or cy < y0 - reach or cy > y1 + reach:
                    continue
                d = shape(cx, cy)
                if abs(d) <= reach:
                    uniform = False
                    break
                if d < 0:
                    colour = layer_colour
            if uniform:
                out += bytes((*colour, 255)) if colour else bytes((255, 255, 255, 0))
                continue
            covered = 0
            sums = [0, 0, 0]
            for sy in range(n):
                y = (row + (sy + 0.5) / n) * unit
                for sx in range(n):
                    colour = sample((col + (sx + 0.5) / n) * unit, y)
                    if colour:
                        covered += 1
                        sums[0] += colour[0]
                        sums[1] += colour[1]
                        sums[2] += colour[2]
            if covered == 0:
                # Transparent pixels carry the tile's colour so that scaling
                # them in straight alpha does not darken the rim.
                out += bytes((255, 255, 255, 0))
            else:
                out += bytes((
                    (sums[0] + covered // 2) // covered,
                    (sums[1] + covered // 2) // covered,
                    (sums[2] + covered // 2) // covered,
                    (covered * 255 + n * n // 2) // (n * n),
                ))
    return bytes(out)


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


# What a filtered byte costs when choosing a filter: its distance from zero.
COST = [v if v < 128 else 256 - v for v in range(256)]


def filter_rows(rgba, size):
    """Each row with the filter that minimises the sum of absolute byte values."""
    stride = size * 4
    prior = bytes(stride)
    out = bytearray()
    for r in range(size):
        line = rgba[r * stride:(r + 1) * stride]
        left = bytes(4) + line[:-4]
        upper_left = bytes(4) + prior[:-4]
        candidates = [
            line,
            bytes((x - a) & 0xFF for x, a in zip(line, left)),
            bytes((x - b) & 0xFF for x, b in zip(line, prior)),
            bytes((x - ((a + b) >> 1)) & 0xFF for x, a, b in zip(line, left, prior)),
            bytes((x - paeth(a, b, c)) & 0xFF for x, a, b, c in zip(line, left, prior, upper_left)),
        ]
        costs = [sum(map(COST.__getitem__, f)) for f in candidates]
        kind = costs.index(min(costs))  # the lowest filter type wins a tie
        out.append(kind)
        out += candidates[kind]
        prior = line
    return bytes(out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def encode_png(rgba, size):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    data = zlib.compress(filter_rows(rgba, size), 9)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", data) + chunk(b"IEND", b"")


def encode_icns(pngs):
    # PNG-backed entries, standard and double-density, smallest first; ic10
    # is the 512-point icon on a 2x screen, the largest the Finder and the
    # Dock show.
    entries = [(b"icp4", 16), (b"icp5", 32), (b"ic11", 32), (b"ic12", 64),
               (b"ic07", 128), (b"ic13", 256), (b"ic08", 256), (b"ic14", 512), (b"ic09", 512),
               (b"ic10", 1024)]
    body = b"".join(kind + struct.pack(">I", len(pngs[s]) + 8) + pngs[s] for kind, s in entries)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def encode_ico(pngs):
    sizes = [16, 32, 48, 256]
    offset = 6 + 16 * len(sizes)
    directory = struct.pack("<HHH", 0, 1, len(sizes))
    images = b""
    for s in sizes:
        data = pngs[s]
        # A width or height of 256 is written as 0.
        directory += struct.pack("<BBBBHHII", s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        images += data
    return directory + images


# What the macOS and Windows icon files hold, and the sizes a Linux desktop
# looks for in the hicolor theme (window, tray, launcher, software centre).
BUNDLE_SIZES = (16, 32, 48, 64, 128, 256, 512, 1024)
DESKTOP_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) == 4 and argv[1] == "--rgba":
        write(argv[3], render(int(argv[2])))
        return 0
    if len(argv) > 2:
        sys.stderr.write(__doc__)
        return 2
    outdir = argv[1] if len(argv) == 2 else os.path.dirname(os.path.abspath(__file__))
    pngs = {s: encode_png(render(s), s) for s in sorted(set(BUNDLE_SIZES) | set(DESKTOP_SIZES))}
    os.makedirs(os.path.join(outdir, "hicolor"), exist_ok=True)
    for s in DESKTOP_SIZES:
        write(os.path.join(outdir, "hicolor", "%dx%d.png" % (s, s)), pngs[s])
    write(os.path.join(outdir, "32x32.png"), pngs[32])
    write(os.path.join(outdir, "128x128.png"), pngs[128])
    write(os.path.join(outdir, "128x128@2x.png"), pngs[256])
    write(os.path.join(outdir, "icon.icns"), encode_icns(pngs))
    write(os.path.join(outdir, "icon.ico"), encode_ico(pngs))
    write(os.path.join(outdir, "icon.png"), pngs[512])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
