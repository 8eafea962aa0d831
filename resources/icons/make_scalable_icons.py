#!/usr/bin/env python3
"""Draws the programs' icons for desktops that want more than the 16 and 32 pixel XPM images
(make_icons.py): one drawing per program, written as an SVG and as PNG images of the sizes
asked for, rendered here from the same shapes (filled polygons, 4x4 samples a pixel), so that
no other tool is needed.

  make_scalable_icons.py OUTPUT_FOLDER SIZE...      # e.g. build/icons 48 64 128

writes OUTPUT_FOLDER/ICON.svg and ICON-SIZE.png for each icon. The motifs are the XPM
images' own, in the same 16-colour palette: parvex2 a record card with a pen (the record
editor), parvex1 a table with a padlock (the table opener), parvex-monitor a map of pages, a
few held in their holders' colours (the lock monitor).
"""
import math
import os
import struct
import sys
import zlib

UNITS = 256  # the drawing's own coordinates: 0..256 on both axes

BLACK, NAVY, WHITE, SILVER, GREY = "#000000", "#000080", "#FFFFFF", "#C0C0C0", "#808080"
RED, YELLOW, OLIVE, TEAL = "#FF0000", "#FFFF00", "#808000", "#008080"


def rect(x0, y0, x1, y1):
    return [[(x0, y0), (x1, y0), (x1, y1), (x0, y1)]]


def ring(cx, cy, r_out, r_in, leg_to_y, steps=24):
    """An upside-down U (a padlock's shackle): the upper half of a ring, its legs reaching down
    to leg_to_y. One closed outline."""
    outer = [(cx - r_out, leg_to_y)]
    outer += [(cx - r_out * math.cos(math.pi * k / steps), cy - r_out * math.sin(math.pi * k / steps))
              for k in range(steps + 1)]
    outer += [(cx + r_out, leg_to_y), (cx + r_in, leg_to_y)]
    outer += [(cx + r_in * math.cos(math.pi * k / steps), cy - r_in * math.sin(math.pi * k / steps))
              for k in range(steps + 1)]
    outer += [(cx - r_in, leg_to_y)]
    return [outer]


def pen_part(tip, t0, t1, half, nib, grow=0.0):
    """The part of a pen lying at 45 degrees (tip at bottom left) between t0 and t1 along it:
    half width `half` past the nib, tapering to the tip over `nib`; grow widens it (outline)."""
    ux, uy = 1 / math.sqrt(2), -1 / math.sqrt(2)
    vx, vy = 1 / math.sqrt(2), 1 / math.sqrt(2)

    def at(t, d):
        return (tip[0] + t * ux + d * vx, tip[1] + t * uy + d * vy)

    def width(t):
        return (half if t >= nib else half * max(t, 0) / nib) + grow

    ts = [t0] + ([nib] if t0 < nib < t1 else []) + [t1]
    left = [at(t, -width(t)) for t in ts]
    right = [at(t, width(t)) for t in reversed(ts)]
    return [left + right]


def record_card():
    pen_tip, length, half, nib = (104, 232), 170, 17, 44
    return [
        (BLACK, rect(12, 44, 196, 236)),
        (WHITE, rect(22, 54, 186, 226)),
        (NAVY, rect(22, 54, 186, 98)),
        (WHITE, rect(40, 70, 116, 82)),
        (SILVER, rect(22, 200, 186, 214)),
    ] + [shape for y in (122, 152, 182) for shape in (
        (BLACK, rect(40, y, 76, y + 10)),
        (GREY, rect(88, y, 172, y + 10)),
    )] + [
        (RED, rect(26, 118, 36, 136)),            # the mark before the first field
        (BLACK, pen_part(pen_tip, -4, length + 5, half, nib, grow=6)),
        (YELLOW, pen_part(pen_tip, nib, length - 30, half, nib)),
        (RED, pen_part(pen_tip, length - 30, length, half, nib)),
        (SILVER, pen_part(pen_tip, nib * 0.45, nib, half, nib)),
    ]


def locked_table():
    return [
        (BLACK, rect(4, 28, 204, 212)),
        (WHITE, rect(14, 38, 194, 202)),
        (TEAL, rect(14, 38, 194, 76)),
        (BLACK, rect(14, 76, 194, 84)),
        (SILVER, rect(14, 122, 194, 128)),
        (SILVER, rect(14, 162, 194, 168)),
        (GREY, rect(76, 84, 82, 202)),
        (GREY, rect(138, 84, 144, 202)),
        (BLACK, ring(186, 136, 48, 22, 156)),
        (SILVER, ring(186, 136, 40, 30, 156)),
        (BLACK, rect(122, 150, 250, 250)),
        (YELLOW, rect(132, 160, 240, 240)),
        (OLIVE, rect(132, 226, 240, 240)),
        (BLACK, [[(186 + 12 * math.cos(2 * math.pi * k / 20), 188 + 12 * math.sin(2 * math.pi * k / 20))
                  for k in range(20)]]),
        (BLACK, rect(181, 192, 191, 218)),
    ]


GREEN, BLUE = "#008000", "#0000FF"


def page_map():
    """The lock monitor: a map of pages, a few of them held in their holders' colours."""
    held = {(1, 0): RED, (3, 1): GREEN, (0, 2): BLUE, (2, 3): YELLOW}
    shapes = [(BLACK, rect(0, 0, 256, 256))]
    for row in range(4):
        for col in range(4):
            x, y = 64 * col, 64 * row
            shapes.append((held.get((col, row), WHITE), rect(x + 8, y + 8, x + 56, y + 56)))
    return shapes


DRAWINGS = {"parvex2": record_card, "parvex1": locked_table, "parvex-monitor": page_map}


def write_svg(path, shapes):
    with open(path, "w") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?>\n')
        f.write('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n'
                % (UNITS, UNITS, UNITS, UNITS))
        for colour, outlines in shapes:
            d = " ".join("M " + " L ".join("%.2f %.2f" % p for p in o) + " Z" for o in outlines)
            f.write('  <path fill="%s" fill-rule="evenodd" d="%s"/>\n' % (colour, d))
        f.write("</svg>\n")


def coverage(outlines, size, samples=4):
    """Each pixel's share (0..1) inside the outlines (even-odd), by `samples` rows of a pixel
    and the exact length of each span along them."""
    scale = size / UNITS
    cov = [0.0] * (size * size)
    edges = []
    for o in outlines:
        for i in range(len(o)):
            (x0, y0), (x1, y1) = o[i], o[(i + 1) % len(o)]
            if y0 != y1:
                edges.append((x0 * scale, y0 * scale, x1 * scale, y1 * scale))
    if not edges:
        return cov
    top = max(0, int(min(min(e[1], e[3]) for e in edges)))
    bottom = min(size, int(math.ceil(max(max(e[1], e[3]) for e in edges))))
    weight = 1.0 / samples
    for py in range(top, bottom):
        for s in range(samples):
            y = py + (s + 0.5) / samples
            xs = sorted(x0 + (y - y0) * (x1 - x0) / (y1 - y0)
                        for x0, y0, x1, y1 in edges if (y0 <= y < y1) or (y1 <= y < y0))
            for a, b in zip(xs[0::2], xs[1::2]):
                a, b = max(a, 0.0), min(b, float(size))
                if b <= a:
                    continue
                row = py * size
                for px in range(int(a), min(size, int(math.ceil(b)))):
                    inside = min(b, px + 1) - max(a, px)
                    if inside > 0:
                        cov[row + px] += inside * weight
    return cov


def render(shapes, size):
    """Premultiplied RGBA, the shapes painted in order, each over what lies below."""
    px = [[0.0, 0.0, 0.0, 0.0] for _ in range(size * size)]
    for colour, outlines in shapes:
        r, g, b = (int(colour[i:i + 2], 16) / 255 for i in (1, 3, 5))
        for i, a in enumerate(coverage(outlines, size)):
            if a <= 0:
                continue
            a = min(a, 1.0)
            p = px[i]
            keep = 1 - a
            px[i] = [r * a + p[0] * keep, g * a + p[1] * keep, b * a + p[2] * keep, a + p[3] * keep]
    return px


def write_png(path, px, size):
    raw = bytearray()
    for y in range(size):
        raw.append(0)
        for x in range(size):
            r, g, b, a = px[y * size + x]
            if a > 0:
                r, g, b = r / a, g / a, b / a
            raw += bytes(max(0, min(255, round(v * 255))) for v in (r, g, b, a))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(bytes(raw), 9)))
        f.write(chunk(b"IEND", b""))


def main(argv):
    if len(argv) < 2 or not all(a.isdigit() and 0 < int(a) <= 1024 for a in argv[2:]):
        sys.stderr.write("usage: make_scalable_icons.py OUTPUT_FOLDER SIZE...\n")
        return 2
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    for program, draw in DRAWINGS.items():
        shapes = draw()
        write_svg(os.path.join(out, program + ".svg"), shapes)
        for size in map(int, argv[2:]):
            write_png(os.path.join(out, "%s-%d.png" % (program, size)), render(shapes, size), size)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
