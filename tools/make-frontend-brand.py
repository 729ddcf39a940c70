#!/usr/bin/python3
"""Draws the brand images and the thin wordmark face of the front end.

Writes frontend/velko-brand/{favicon.svg,favicon.ico,icon-180.png,icon-192.png,icon-512.png},
frontend/assets/{insignia.svg,wordmark.svg,norvi-consciousness.png,fennwright-thin-wordmark.woff2}.
Needs Debian's python3-fonttools and python3-brotli for the face. Run from the repository root.
"""
import math
import os
import struct
import sys
import zlib

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'frontend')
ORANGE = (217, 102, 31)
CREAM = (255, 253, 250)
INK = (31, 29, 26)

# The mark: a thin "V" and the brand dot, in a 100 x 100 box.
V_STROKES = [((28, 26), (50, 74)), ((50, 74), (72, 26))]
DOT = (74, 72, 6)


def write(path, data):
    full = os.path.join(ROOT, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, 'wb') as f:
        f.write(data)


def seg_dist(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    cx, cy = ax + t * dx, ay + t * dy
    return math.hypot(px - cx, py - cy)


def in_rounded(px, py, r):
    qx = min(px, 100 - px)
    qy = min(py, 100 - py)
    if qx >= r or qy >= r:
        return 0 <= px <= 100 and 0 <= py <= 100
    return math.hypot(r - qx, r - qy) <= r


def icon_sample(px, py):
    if not in_rounded(px, py, 22):
        return None
    if math.hypot(px - DOT[0], py - DOT[1]) <= DOT[2]:
        return CREAM
    for a, b in V_STROKES:
        if seg_dist(px, py, a, b) <= 3.2:
            return CREAM
    return ORANGE


def face_sample(px, py):
    d = math.hypot(px - 50, py - 50)
    if d > 46:
        return None
    if d > 42:
        return ORANGE
    if math.hypot(px - 38, py - 44) <= 5 or math.hypot(px - 62, py - 44) <= 5:
        return INK
    # smile: lower arc of a circle
    if 60 <= py <= 72 and abs(math.hypot(px - 50, py - 46) - 22) <= 1.8 and py > 58:
        return INK
    return CREAM


def raster(size, sample, ss=3):
    rows = []
    for y in range(size):
        row = bytearray()
        for x in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(ss):
                for sx in range(ss):
                    px = (x + (sx + 0.5) / ss) * 100.0 / size
                    py = (y + (sy + 0.5) / ss) * 100.0 / size
                    c = sample(px, py)
                    if c is not None:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 255
            n = ss * ss
            a = acc[3] // n
            if a:
                cov = acc[3] / 255.0
                row += bytes((int(acc[0] / cov), int(acc[1] / cov), int(acc[2] / cov), a))
            else:
                row += b'\0\0\0\0'
        rows.append(bytes(row))
    return rows


def png(size, sample):
    rows = raster(size, sample)
    raw = b''.join(b'\0' + r for r in rows)

    def chunk(kind, body):
        return struct.pack('>I', len(body)) + kind + body + struct.pack('>I', zlib.crc32(kind + body) & 0xffffffff)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def ico(images):
    head = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b''
    for size, data in images:
        entries += struct.pack('<BBBBHHII', size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return head + entries + b''.join(d for _, d in images)


MARK_SVG = '''<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" role="img" aria-label="VELKO.NORVI">
  <rect width="100" height="100" rx="22" fill="#d9661f"/>
  <path d="M28 26 L50 74 L72 26" fill="none" stroke="#fffdfa" stroke-width="6.4" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="74" cy="72" r="6" fill="#fffdfa"/>
</svg>
'''

INSIGNIA_SVG = '''<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" role="img" aria-label="Norvi">
  <circle cx="50" cy="50" r="44" fill="none" stroke="#d9661f" stroke-width="3"/>
  <path d="M30 30 L50 72 L70 30" fill="none" stroke="#1f1d1a" stroke-width="3" stroke-linecap="round" stroke-linejoin="round"/>
  <circle cx="50" cy="84" r="4" fill="#d9661f"/>
</svg>
'''

# Thin wordmark face: strokes in font units (cap height 700).
T = 36
GLYPHS = {
    'V': ([[(0, 700), (260, 0), (520, 700)]], 520),
    'E': ([[(0, 0), (0, 700)], [(0, 700), (420, 700)], [(0, 350), (360, 350)], [(0, 0), (420, 0)]], 420),
    'L': ([[(0, 700), (0, 0), (400, 0)]], 400),
    'K': ([[(0, 0), (0, 700)], [(430, 700), (0, 290)], [(150, 430), (450, 0)]], 450),
    'N': ([[(0, 0), (0, 700), (480, 0), (480, 700)]], 480),
    'R': ([[(0, 0), (0, 700), (290, 700), (370, 660), (400, 560), (370, 460), (290, 410), (0, 410)], [(230, 410), (420, 0)]], 420),
    'I': ([[(0, 0), (0, 700)]], 0),
    'O': (None, 700),
    '.': (None, 60),
}


def stroke_quads(points):
    quads = []
    h = T / 2.0
    for (ax, ay), (bx, by) in zip(points, points[1:]):
        dx, dy = bx - ax, by - ay
        ln = math.hypot(dx, dy)
        ux, uy = dx / ln, dy / ln
        ax2, ay2, bx2, by2 = ax - ux * h, ay - uy * h, bx + ux * h, by + uy * h
        nx, ny = -uy * h, ux * h
        quad = [(ax2 + nx, ay2 + ny), (bx2 + nx, by2 + ny), (bx2 - nx, by2 - ny), (ax2 - nx, ay2 - ny)]
        quads.append(quad)
    return quads


def area(poly):
    return sum(x0 * y1 - x1 * y0 for (x0, y0), (x1, y1) in zip(poly, poly[1:] + poly[:1])) / 2.0


def clockwise(poly):
    return poly if area(poly) < 0 else list(reversed(poly))


def build_face(path):
    from fontTools.fontBuilder import FontBuilder
    from fontTools.pens.ttGlyphPen import TTGlyphPen
    side = 80
    order = ['.notdef', 'space'] + [c if c != '.' else 'period' for c in 'VELKONRI.']
    glyphs, metrics, cmap = {}, {}, {}
    for name in order:
        pen = TTGlyphPen(None)
        width = 300
        contours = []
        char = {'period': '.', 'space': ' '}.get(name, name)
        if name == '.notdef':
            contours = [clockwise([(50, 0), (50, 700), (350, 700), (350, 0)]), list(reversed(clockwise([(90, 40), (90, 660), (310, 660), (310, 40)])))]
            width = 400
        elif name == 'space':
            width = 260
        elif char == 'O':
            cx, cy, r = 350 + side, 350, 350
            outer = [(cx + r * math.cos(2 * math.pi * i / 64), cy + r * math.sin(2 * math.pi * i / 64)) for i in range(64)]
            inner = [(cx + (r - T) * math.cos(2 * math.pi * i / 64), cy + (r - T) * math.sin(2 * math.pi * i / 64)) for i in range(64)]
            contours = [clockwise(outer), list(reversed(clockwise(inner)))]
            width = 700 + 2 * side
        elif char == '.':
            contours = [clockwise([(side, 0), (side, 60), (side + 60, 60), (side + 60, 0)])]
            width = 60 + 2 * side
        else:
            strokes, w = GLYPHS[char]
            for s in strokes:
                for q in stroke_quads([(x + side, y) for x, y in s]):
                    contours.append(clockwise(q))
            width = w + 2 * side
        xmin = 0
        for c in contours:
            pts = [(int(round(x)), int(round(y))) for x, y in c]
            xmin = min(xmin if xmin else pts[0][0], min(x for x, _ in pts))
            pen.moveTo(pts[0])
            for p in pts[1:]:
                pen.lineTo(p)
            pen.closePath()
        glyphs[name] = pen.glyph()
        metrics[name] = (width, xmin)
        if name not in ('.notdef',):
            cmap[ord(char)] = name
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(order)
    fb.setupCharacterMap(cmap)
    fb.setupGlyf(glyphs)
    fb.setupHorizontalMetrics(metrics)
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({'familyName': 'Fennwright Thin Wordmark', 'styleName': 'Thin',
                       'copyright': 'Drawn for VELKO.NORVI', 'version': 'Version 1.000'})
    fb.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200, usWeightClass=100)
    fb.setupPost()
    fb.font.flavor = 'woff2'
    fb.save(path)


def wordmark_svg(text='VELKO.NORVI'):
    # The same strokes as the face, in SVG, baseline at y = 760.
    side, x, parts = 80, 0, []
    for ch in text:
        if ch == 'O':
            parts.append('<circle cx="%d" cy="410" r="%d"/>' % (x + side + 350, 350 - T // 2))
            x += 700 + 2 * side
        elif ch == '.':
            parts.append('<rect x="%d" y="700" width="60" height="60" fill="#d9661f" stroke="none"/>' % (x + side))
            x += 60 + 2 * side
        else:
            strokes, w = GLYPHS[ch]
            for s in strokes:
                pts = ' '.join('%d,%d' % (px + side + x, 760 - py) for px, py in s)
                parts.append('<polyline points="%s"/>' % pts)
            x += w + 2 * side
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 %d 820" role="img" aria-label="%s">\n'
            '  <g fill="none" stroke="#1f1d1a" stroke-width="%d" stroke-linecap="square" stroke-linejoin="miter">\n    %s\n  </g>\n</svg>\n'
            % (x, text, T, '\n    '.join(parts)))


def main():
    write('assets/wordmark.svg', wordmark_svg().encode())
    write('velko-brand/favicon.svg', MARK_SVG.encode())
    write('assets/insignia.svg', INSIGNIA_SVG.encode())
    for s in (180, 192, 512):
        write('velko-brand/icon-%d.png' % s, png(s, icon_sample))
    write('velko-brand/favicon.ico', ico([(16, png(16, icon_sample)), (32, png(32, icon_sample)), (48, png(48, icon_sample))]))
    write('assets/norvi-consciousness.png', png(128, face_sample))
    build_face(os.path.join(ROOT, 'assets/fennwright-thin-wordmark.woff2'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
