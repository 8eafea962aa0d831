#!/usr/bin/env python3
"""Draws the programs' icons as XPM files (C source that Qt reads and the build #includes).

Each program gets three images: 32x32 in 2 colours, 32x32 in 16 colours and 16x16 in 16
colours. The 16-colour images use the classic 16-colour palette only; every image has a
transparent background. Run from anywhere: the files land beside this script.

  parvex2: a record card with a pen (the record editor)
  parvex1: a table with a padlock (the table opener)
"""
import os

# The classic 16-colour palette: one XPM character per colour, '.' is transparent.
PALETTE = {
    "k": "#000000", "m": "#800000", "g": "#008000", "o": "#808000",
    "n": "#000080", "p": "#800080", "t": "#008080", "s": "#C0C0C0",
    "d": "#808080", "r": "#FF0000", "l": "#00FF00", "y": "#FFFF00",
    "b": "#0000FF", "f": "#FF00FF", "a": "#00FFFF", "w": "#FFFFFF",
}
# The 2-colour images: everything dark becomes black, everything light white.
MONO = {c: ("k" if c in "kmgonptdb" else "w") for c in PALETTE}


class Canvas:
    def __init__(self, size):
        self.size = size
        self.px = [["." for _ in range(size)] for _ in range(size)]

    def put(self, x, y, c):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.px[y][x] = c

    def fill(self, x0, y0, x1, y1, c):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, c)

    def frame(self, x0, y0, x1, y1, c):
        for x in range(x0, x1 + 1):
            self.put(x, y0, c)
            self.put(x, y1, c)
        for y in range(y0, y1 + 1):
            self.put(x0, y, c)
            self.put(x1, y, c)

    def line(self, x0, y0, x1, y1, c):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.put(x0, y0, c)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def rows(self, mapping=None):
        return ["".join(mapping.get(c, c) if mapping else c for c in row) for row in self.px]


def pen(cv, tip_x, tip_y, length, half_width, nib):
    """A pen lying at 45 degrees, its tip at bottom left: black outline, yellow barrel, a red
    cap at the far end and a light nib tapering to a dark point."""
    for y in range(cv.size):
        for x in range(cv.size):
            px, py = x + 0.5 - tip_x, y + 0.5 - tip_y
            t = (px - py) / 2 ** 0.5          # along the pen, from the tip
            d = (px + py) / 2 ** 0.5          # across it
            if t < 0 or t > length:
                continue
            w = half_width if t >= nib else half_width * t / nib
            if abs(d) > w:
                continue
            if t < nib * 0.45:
                c = "k"
            elif abs(d) > w - 0.9 or t > length - 0.9:
                c = "k"
            elif t < nib:
                c = "s"
            elif t > length - 4:
                c = "r"
            else:
                c = "y"
            cv.put(x, y, c)


def record_card(size):
    cv = Canvas(size)
    if size == 32:
        cv.fill(1, 6, 24, 29, "w")
        cv.frame(1, 6, 24, 29, "k")
        cv.fill(2, 7, 23, 11, "n")           # title band
        cv.fill(4, 9, 12, 9, "w")            # a name in the band
        for y in (15, 19, 23):               # field rows
            cv.fill(4, y, 8, y, "k")
            cv.fill(10, y, 21, y, "d")
        cv.fill(3, 26, 22, 27, "s")
        cv.put(4, 15, "r")                   # the mark before the first field
        pen(cv, 12, 28, 24, 2.6, 6)
    else:
        cv.fill(0, 3, 12, 15, "w")
        cv.frame(0, 3, 12, 15, "k")
        cv.fill(1, 4, 11, 5, "n")
        for y in (8, 11):
            cv.fill(2, y, 3, y, "k")
            cv.fill(5, y, 10, y, "d")
        pen(cv, 6, 15, 13, 1.8, 4)
    return cv


# The padlock's shackle, row by row from its top: 'k' outline, 's' and 'd' metal, '.' leaves
# whatever lies behind (the table shows through the hole).
SHACKLE_32 = [
    "..kkkkkkk..",
    ".kssssssdk.",
    "ksdkkkkksdk",
] + ["ksdk...ksdk"] * 7
SHACKLE_16 = [
    ".kkkk.",
    "kdssdk",
    "kdkkdk",
    "kd..dk",
]


def padlock(cv, x0, y0, w, h, shackle):
    """A padlock whose body has its top left at x0, y0, its shackle centred above it."""
    sx = x0 + (w - len(shackle[0])) // 2
    for i, row in enumerate(shackle):
        for j, c in enumerate(row):
            if c != ".":
                cv.put(sx + j, y0 - len(shackle) + i, c)
    cv.fill(x0, y0, x0 + w - 1, y0 + h - 1, "y")
    cv.frame(x0, y0, x0 + w - 1, y0 + h - 1, "k")
    cv.fill(x0 + 1, y0 + h - 2, x0 + w - 2, y0 + h - 2, "o")
    cx = x0 + w // 2
    if w % 2:                                   # odd width: a keyhole on the centre column
        cv.fill(cx - 1, y0 + 3, cx + 1, y0 + 4, "k")
        cv.fill(cx, y0 + 5, cx, y0 + h - 4, "k")
    else:
        cv.fill(cx - 1, y0 + 2, cx, y0 + 3, "k")
        cv.fill(cx - 1, y0 + 4, cx, y0 + 4, "o")


def locked_table(size):
    cv = Canvas(size)
    if size == 32:
        cv.fill(0, 3, 25, 25, "w")
        cv.fill(0, 3, 25, 7, "t")                    # header row
        cv.frame(0, 3, 25, 25, "k")
        for y in (8, 13, 19):
            cv.fill(1, y, 24, y, "k" if y == 8 else "s")
        for x in (9, 17):
            cv.fill(x, 4, x, 24, "d")
        padlock(cv, 17, 19, 13, 11, SHACKLE_32)
    else:
        cv.fill(0, 1, 12, 12, "w")
        cv.fill(0, 1, 12, 3, "t")
        cv.frame(0, 1, 12, 12, "k")
        cv.fill(1, 7, 11, 7, "s")
        cv.fill(6, 2, 6, 11, "d")
        padlock(cv, 8, 9, 8, 7, SHACKLE_16)
    return cv


def write_xpm(path, name, rows, colours):
    used = sorted({c for row in rows for c in row})
    with open(path, "w") as f:
        f.write("/* XPM */\n")
        f.write("static const char* const %s[] = {\n" % name)
        f.write('"%d %d %d 1",\n' % (len(rows[0]), len(rows), len(used)))
        for c in used:
            f.write('"%s c %s",\n' % (c, "None" if c == "." else colours[c]))
        for i, row in enumerate(rows):
            f.write('"%s"%s\n' % (row, "," if i + 1 < len(rows) else ""))
        f.write("};\n")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    for program, draw in (("parvex2", record_card), ("parvex1", locked_table)):
        big, small = draw(32), draw(16)
        ident = program.replace("-", "_")
        write_xpm(os.path.join(here, "%s-32-2.xpm" % program), ident + "_32_2_xpm",
                  big.rows(MONO), PALETTE)
        write_xpm(os.path.join(here, "%s-32-16.xpm" % program), ident + "_32_16_xpm",
                  big.rows(), PALETTE)
        write_xpm(os.path.join(here, "%s-16-16.xpm" % program), ident + "_16_16_xpm",
                  small.rows(), PALETTE)


if __name__ == "__main__":
    main()
