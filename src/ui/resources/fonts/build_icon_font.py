#!/usr/bin/python3
"""Compiles zarvokova.svgpaths (one glyph a line: character, name, SVG path data in a
1000 x 1000 box with y down) into the TrueType icon font zarvokova.ttf.

Usage: build_icon_font.py SOURCE.svgpaths OUTPUT.ttf
The glyph box fills the line exactly (ascent 875, descent 125), so a glyph sits centred in a
label of its font's height. Needs Debian's python3-fonttools.
"""
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.svgLib.path import parse_path

ASCENT, DESCENT, ADVANCE = 875, 125, 1000


def read_sources(path):
    glyphs = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            char, name, data = line.split(" ", 2)
            if len(char) != 1:
                raise SystemExit("%s: a glyph's character must be one character: %r" % (path, char))
            glyphs.append((char, name, data))
    return glyphs


def draw(data):
    pen = TTGlyphPen(None)
    # SVG y points down; the font's points up with the baseline 125 units above the box bottom.
    flip = TransformPen(Cu2QuPen(pen, max_err=1.0, reverse_direction=False), (1, 0, 0, -1, 0, ASCENT))
    parse_path(data, flip)
    return pen.glyph()


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sources = read_sources(sys.argv[1])
    order = [".notdef", "space"] + ["g_" + name for _, name, _ in sources]
    fb = FontBuilder(unitsPerEm=1000, isTTF=True)
    fb.setupGlyphOrder(order)
    cmap = {ord(" "): "space"}
    glyphs = {".notdef": TTGlyphPen(None).glyph(), "space": TTGlyphPen(None).glyph()}
    for char, name, data in sources:
        cmap[ord(char)] = "g_" + name
        glyphs["g_" + name] = draw(data)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    metrics = {}
    glyf = fb.font["glyf"]
    for gname in order:
        metrics[gname] = (ADVANCE, getattr(glyf[gname], "xMin", 0))
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=ASCENT, descent=-DESCENT)
    fb.setupNameTable({"familyName": "zarvokova", "styleName": "Regular",
                       "uniqueFontIdentifier": "zarvokova-icons-1", "fullName": "zarvokova",
                       "psName": "zarvokova", "version": "Version 1.0"})
    fb.setupOS2(sTypoAscender=ASCENT, sTypoDescender=-DESCENT, sTypoLineGap=0,
                usWinAscent=ASCENT, usWinDescent=DESCENT, fsSelection=0x40)
    fb.setupPost()
    fb.save(sys.argv[2])


if __name__ == "__main__":
    main()
