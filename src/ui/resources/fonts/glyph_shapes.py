#!/usr/bin/python3
"""Draws the glyphs of the zarvokova icon font as SVG path data.

Run it to rewrite zarvokova.svgpaths beside it; the build reads only that file. Every glyph is
drawn in a 1000 x 1000 box with y pointing down (SVG's convention). Shapes are unions of filled
contours; a hole is a contour drawn in the opposite direction (the font is filled by the
non-zero rule), so `reverse=True` cuts a shape out of what lies under it.
"""
import math
import os

def fmt(v):
    return ("%.1f" % v).rstrip("0").rstrip(".")

def poly(points, reverse=False):
    pts = list(reversed(points)) if reverse else points
    return "M" + " L".join("%s %s" % (fmt(x), fmt(y)) for x, y in pts) + " Z"

def circle(cx, cy, r, reverse=False):
    # Two half arcs; the sweep flag picks the direction.
    s = 0 if reverse else 1
    return ("M%s %s A%s %s 0 1 %d %s %s A%s %s 0 1 %d %s %s Z" %
            (fmt(cx - r), fmt(cy), fmt(r), fmt(r), s, fmt(cx + r), fmt(cy),
             fmt(r), fmt(r), s, fmt(cx - r), fmt(cy)))

def ring(cx, cy, r, width):
    return circle(cx, cy, r) + " " + circle(cx, cy, r - width, reverse=True)

def ellipse(cx, cy, rx, ry, reverse=False):
    s = 0 if reverse else 1
    return ("M%s %s A%s %s 0 1 %d %s %s A%s %s 0 1 %d %s %s Z" %
            (fmt(cx - rx), fmt(cy), fmt(rx), fmt(ry), s, fmt(cx + rx), fmt(cy),
             fmt(rx), fmt(ry), s, fmt(cx - rx), fmt(cy)))

def rect(x, y, w, h, reverse=False):
    return poly([(x, y), (x + w, y), (x + w, y + h), (x, y + h)], reverse)

def round_rect(x, y, w, h, r, reverse=False):
    pts = []
    for (cx, cy, a0) in ((x + w - r, y + r, -90), (x + w - r, y + h - r, 0),
                         (x + r, y + h - r, 90), (x + r, y + r, 180)):
        for i in range(0, 91, 15):
            a = math.radians(a0 + i)
            pts.append((cx + r * math.cos(a), cy + r * math.sin(a)))
    return poly(pts, reverse)

def bar(p1, p2, width, reverse=False):
    """A straight stroke from p1 to p2 with square ends."""
    (x1, y1), (x2, y2) = p1, p2
    length = math.hypot(x2 - x1, y2 - y1)
    # the normal is chosen so the outline runs clockwise (y down), like every other shape
    nx, ny = (y2 - y1) / length * width / 2, -(x2 - x1) / length * width / 2
    return poly([(x1 + nx, y1 + ny), (x2 + nx, y2 + ny), (x2 - nx, y2 - ny), (x1 - nx, y1 - ny)], reverse)

def polyline(points, width, reverse=False):
    return " ".join(bar(points[i], points[i + 1], width, reverse) for i in range(len(points) - 1)) + \
        " " + " ".join(circle(x, y, width / 2, reverse) for x, y in points[1:-1])

def stroke(points, width, reverse=False):
    """One closed outline around a polyline with mitred joints (safe to cut out as one hole)."""
    def offset(sign):
        out = []
        n = len(points)
        for i in range(n):
            segs = []
            if i > 0:
                segs.append((points[i - 1], points[i]))
            if i < n - 1:
                segs.append((points[i], points[i + 1]))
            lines = []
            for (x1, y1), (x2, y2) in segs:
                L = math.hypot(x2 - x1, y2 - y1)
                nx, ny = sign * (y2 - y1) / L * width / 2, -sign * (x2 - x1) / L * width / 2
                lines.append(((x1 + nx, y1 + ny), (x2 - x1, y2 - y1)))
            if len(lines) == 1:
                (px, py), _ = lines[0]
                px, py = points[i][0] + (px - segs[0][0][0]), points[i][1] + (py - segs[0][0][1])
                out.append((px, py))
            else:
                (p1, d1), (p2, d2) = lines
                den = d1[0] * d2[1] - d1[1] * d2[0]
                t = ((p2[0] - p1[0]) * d2[1] - (p2[1] - p1[1]) * d2[0]) / den
                out.append((p1[0] + t * d1[0], p1[1] + t * d1[1]))
        return out
    outline = offset(1) + list(reversed(offset(-1)))
    return poly(outline, reverse)

def cross(cx, cy, arm, width, reverse=False):
    """An X of two diagonal strokes as one outline."""
    a = arm / math.sqrt(2)
    d = width / math.sqrt(2)
    pts = [(cx, cy - d), (cx + a - d / 2, cy - a - d / 2), (cx + a + d / 2, cy - a + d / 2),
           (cx + d, cy), (cx + a + d / 2, cy + a - d / 2), (cx + a - d / 2, cy + a + d / 2),
           (cx, cy + d), (cx - a + d / 2, cy + a + d / 2), (cx - a - d / 2, cy + a - d / 2),
           (cx - d, cy), (cx - a - d / 2, cy - a + d / 2), (cx - a + d / 2, cy - a - d / 2)]
    return poly(pts, reverse)

def keyhole(cx, cy, r, bottom, top_half, bottom_half, reverse=False):
    a_r = math.degrees(math.acos(top_half / r))
    pts = []
    a = 180 - a_r
    while a < 360 + a_r:
        pts.append((cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))))
        a += 10
    pts.append((cx + r * math.cos(math.radians(a_r)), cy + r * math.sin(math.radians(a_r))))
    pts += [(cx + bottom_half, bottom), (cx - bottom_half, bottom)]
    return poly(pts, reverse)

def shield(inset=0, reverse=False):
    top, left, right, bottom = 70 + inset, 150 + inset, 850 - inset, 950 - inset * 1.4
    pts = [(500, top), (right, top + 120), (right, 470)]
    # lower sides as sampled curves meeting at the bottom point
    for i in range(1, 11):
        t = i / 10.0
        pts.append((right - (right - 500) * t ** 1.3, 470 + (bottom - 470) * math.sin(t * math.pi / 2)))
    for i in range(9, 0, -1):
        t = i / 10.0
        pts.append((left + (500 - left) * t ** 1.3, 470 + (bottom - 470) * math.sin(t * math.pi / 2)))
    pts += [(left, 470), (left, top + 120)]
    return poly(pts, reverse)

def gear():
    teeth = []
    for k in range(8):
        a = math.radians(k * 45)
        c, s = math.cos(a), math.sin(a)
        def at(u, v):  # u along the tooth, v across it
            return (500 + u * c - v * s, 500 + u * s + v * c)
        teeth.append(poly([at(300, -75), at(440, -60), at(440, 60), at(300, 75)]))
    return " ".join(teeth) + " " + circle(500, 500, 330) + " " + circle(500, 500, 140, reverse=True)

def padlock(open_shackle=False, hollow_body=False):
    parts = [round_rect(200, 450, 600, 450, 60)]
    if hollow_body:
        parts.append(round_rect(270, 520, 460, 310, 30, reverse=True))
    else:
        parts.append(keyhole(500, 630, 60, 790, 28, 40, reverse=True))
    # shackle: an arch of two posts and a half ring
    left_x = 300
    right_x = 700
    parts.append(rect(left_x, 300 if not open_shackle else 300, 80, 170))
    if not open_shackle:
        parts.append(rect(right_x - 80, 300, 80, 170))
    # half ring above the posts
    r_out, r_in = 200, 120
    arc = []
    for i in range(0, 181, 10):
        a = math.radians(180 + i)
        arc.append((500 + r_out * math.cos(a), 300 + r_out * math.sin(a)))
    for i in range(180, -1, -10):
        a = math.radians(180 + i)
        arc.append((500 + r_in * math.cos(a), 300 + r_in * math.sin(a)))
    shackle = poly(arc)
    if open_shackle:
        # lifted and swung: move the arch up so the right post floats free
        shackle = poly([(x, y - 110) for x, y in arc])
        parts[-1] = rect(left_x, 190, 80, 280)
    parts.append(shackle)
    return " ".join(parts)

GLYPHS = []

def glyph(char, name, path):
    GLYPHS.append((char, name, path))

# "1" the product image: a shield with a key hole
glyph("1", "product", shield() + " " + keyhole(500, 420, 100, 720, 45, 80, reverse=True))
glyph("2", "settings", gear())
# "4" network tab: a globe
glyph("4", "network", ring(500, 500, 420, 70) + " " + ellipse(500, 500, 190, 420) + " " +
      ellipse(500, 500, 125, 355, reverse=True) + " " + rect(100, 465, 800, 70) + " " +
      rect(160, 270, 680, 55) + " " + rect(160, 675, 680, 55))
# "5" logs tab: a page with lines
glyph("5", "logs", round_rect(180, 80, 640, 840, 60) + " " + round_rect(250, 150, 500, 700, 30, reverse=True) +
      " " + rect(320, 280, 360, 60) + " " + rect(320, 440, 360, 60) + " " + rect(320, 600, 240, 60))
# "7" profiles: a card with a person
glyph("7", "profiles", round_rect(90, 170, 820, 660, 70) + " " + round_rect(160, 240, 680, 520, 40, reverse=True) +
      " " + circle(500, 410, 95) +
      " " + poly([(500 + 180 * math.cos(math.radians(a)), 690 - 170 * math.sin(math.radians(a))) for a in range(0, 181, 10)], reverse=True))
# "8" about: an i in a ring
glyph("8", "about", ring(500, 500, 420, 70) + " " + circle(500, 300, 60) + " " + rect(450, 420, 100, 330))
# "A" trusted network: a shield with a check mark
glyph("A", "trusted", shield() + " " + stroke([(330, 500), (460, 630), (690, 380)], 90, reverse=True))
# "B" untrusted network: a shield with a cross
glyph("B", "untrusted", shield() + " " + cross(500, 480, 190, 90, reverse=True))
# "C" unknown network: a hollow shield with three dots
glyph("C", "unknownnetwork", shield() + " " + shield(inset=75, reverse=True) + " " +
      circle(360, 480, 50) + " " + circle(500, 480, 50) + " " + circle(640, 480, 50))
# "D" unknown security: an open padlock
glyph("D", "unknownsecurity", padlock(open_shackle=True))
# "E" IPsec security: a closed padlock with a key hole
glyph("E", "ipsec", padlock())
# "F" SSL security: a closed padlock with a hollow body and "S"-like bars
glyph("F", "ssl", padlock(hollow_body=True) + " " + rect(340, 590, 320, 55) + " " + rect(340, 705, 320, 55))
# "G" split tunnel: a stem that forks into two arrows
glyph("G", "split", polyline([(500, 920), (500, 540), (250, 260)], 90) + " " + bar((500, 540), (750, 260), 90) +
      " " + poly([(140, 330), (170, 120), (370, 180)]) + " " + poly([(860, 330), (830, 120), (630, 180)]))
# "H" full tunnel: one arrow straight up
glyph("H", "full", rect(455, 300, 90, 620) + " " + poly([(500, 80), (760, 360), (240, 360)]))
# "J" close: a cross
glyph("J", "close", bar((200, 200), (800, 800), 110) + " " + bar((800, 200), (200, 800), 110))
# "K" add: a plus
glyph("K", "add", rect(445, 150, 110, 700) + " " + rect(150, 445, 700, 110))
# "L" disclosure: a chevron pointing right
glyph("L", "disclose", polyline([(360, 180), (680, 500), (360, 820)], 110))
# "M" error: a disc with a cross cut out
glyph("M", "error", circle(500, 500, 440) + " " + cross(500, 500, 210, 100, reverse=True))
# "N" success: a disc with a check mark cut out
glyph("N", "success", circle(500, 500, 440) + " " + stroke([(300, 510), (440, 650), (710, 370)], 100, reverse=True))
# "O" warning: a triangle with an exclamation mark cut out
glyph("O", "warning", poly([(500, 70), (950, 900), (50, 900)]) + " " +
      poly([(455, 320), (545, 320), (530, 640), (470, 640)], reverse=True) + " " + circle(500, 760, 55, reverse=True))

if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "zarvokova.svgpaths")
    with open(out, "w") as f:
        f.write("# zarvokova icon font: one glyph a line, <character> <name> <SVG path data>.\n")
        f.write("# 1000 x 1000 box, y down. Written by glyph_shapes.py; the build reads this file.\n")
        for char, name, path in GLYPHS:
            f.write("%s %s %s\n" % (char, name, path))
