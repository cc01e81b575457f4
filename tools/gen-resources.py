#!/usr/bin/python3
"""Generates the program's pictures: the default skin folder and the numbered
bitmap, icon and GIF resources compiled into the user interface.

The skin's frame pieces and the busy animations are drawn from fixed shapes
and colours; flags and icons come from the artwork packages (artwork.py).
No fonts, no clock, no randomness: two runs give the same bytes. GIFs and
icons are written by hand: the animations must keep every frame at full size
with a graphic control extension, which general image writers do not promise.

usage: gen-resources.py --source OUT.cpp --skins SKINS_FOLDER [--depfile FILE]
"""
import argparse
import io
import os
import struct
import sys

from PIL import Image, ImageDraw

import artwork as art

# ---- helpers ---------------------------------------------------------------

def bmp_bytes(img):
    out = io.BytesIO()
    img.convert("RGB").save(out, format="BMP")
    return out.getvalue()


def write_if_changed(path, data):
    if os.path.exists(path):
        with open(path, "rb") as f:
            if f.read() == data:
                return
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def ico_bytes(images):
    """ICO with 32-bit BMP entries (colour with alpha plus the AND mask)."""
    header = struct.pack("<HHH", 0, 1, len(images))
    entries, blobs = b"", b""
    offset = 6 + 16 * len(images)
    for img in images:
        img = img.convert("RGBA")
        w, h = img.size
        px = img.load()
        rows = b""
        for y in range(h - 1, -1, -1):
            for x in range(w):
                r, g, b, a = px[x, y]
                rows += bytes((b, g, r, a))
        mask_stride = ((w + 31) // 32) * 4
        mask = b""
        for y in range(h - 1, -1, -1):
            bits = bytearray(mask_stride)
            for x in range(w):
                if px[x, y][3] < 128:
                    bits[x // 8] |= 0x80 >> (x % 8)
            mask += bytes(bits)
        info = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, len(rows) + len(mask), 0, 0, 0, 0)
        blob = info + rows + mask
        entries += struct.pack("<BBBBHHII", w % 256, h % 256, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
        blobs += blob
    return header + entries + blobs


def lzw_uncompressed(indices):
    """LZW data for 8-bit pixels that never grows the code table: a clear
    code every 254 pixels keeps every code 9 bits wide."""
    clear, end = 256, 257
    codes = []
    for i, v in enumerate(indices):
        if i % 254 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    out, acc, nbits = bytearray(), 0, 0
    for c in codes:
        acc |= c << nbits
        nbits += 9
        while nbits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            nbits -= 8
    if nbits:
        out.append(acc & 0xFF)
    blocks = bytearray()
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks.append(len(chunk))
        blocks += chunk
    blocks.append(0)
    return bytes(blocks)


def gif_bytes(frames, palette, delay, disposal):
    """frames: list of 'P' images of the logical screen size."""
    w, h = frames[0].size
    pal = bytearray()
    for i in range(256):
        pal += bytes(palette[i] if i < len(palette) else (0, 0, 0))
    out = bytearray(b"GIF89a")
    out += struct.pack("<HHBBB", w, h, 0xF7, 0, 0)  # global table of 256, background index 0
    out += pal
    out += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"  # loop for ever
    for f in frames:
        out += struct.pack("<BBBBHBB", 0x21, 0xF9, 4, (disposal & 7) << 2, delay, 0, 0)
        out += struct.pack("<BHHHHB", 0x2C, 0, 0, w, h, 0)
        out.append(8)
        out += lzw_uncompressed(list(f.getdata()))
    out.append(0x3B)
    return bytes(out)


# ---- the default skin --------------------------------------------------------

TITLE_TOP, TITLE_BOTTOM = (62, 128, 214), (36, 92, 170)
FRAME = (36, 92, 170)
TL, TM, TR, TH = 8, 1, 8, 30
BW, BH = 3, 4
CELL_W, CELL_H = 26, 21


def skin_files():
    files = {}
    title = Image.new("RGB", (TL + TM + TR, TH), (255, 255, 255))
    d = ImageDraw.Draw(title)
    art.vgradient(d, (0, 0, TL + TM + TR, TH), TITLE_TOP, TITLE_BOTTOM)
    d.line([(0, 0), (TL + TM + TR - 1, 0)], fill=(120, 170, 235))
    files["dialog-title.bmp"] = bmp_bytes(title)

    sb = Image.new("RGB", (CELL_W * 4, CELL_H * 3), (0, 0, 0))
    d = ImageDraw.Draw(sb)
    for row in range(3):
        for col in range(4):
            x0, y0 = col * CELL_W, row * CELL_H
            # Cells repeat the title bar's gradient band so that they sit on it.
            band_top = [(a + (b - a) * (4 / TH)) for a, b in zip(TITLE_TOP, TITLE_BOTTOM)]
            band_bot = [(a + (b - a) * (25 / TH)) for a, b in zip(TITLE_TOP, TITLE_BOTTOM)]
            art.vgradient(d, (x0, y0, x0 + CELL_W, y0 + CELL_H), band_top, band_bot)
            if row == 1:
                face = (232, 17, 35) if col == 3 else (96, 156, 232)
                d.rounded_rectangle([x0 + 1, y0 + 1, x0 + CELL_W - 2, y0 + CELL_H - 2], 3, fill=face)
            elif row == 2:
                face = (160, 10, 20) if col == 3 else (22, 66, 130)
                d.rounded_rectangle([x0 + 1, y0 + 1, x0 + CELL_W - 2, y0 + CELL_H - 2], 3, fill=face)
            cx, cy = x0 + CELL_W // 2, y0 + CELL_H // 2
            white = (255, 255, 255)
            if col == 0:
                d.rectangle([cx - 5, cy + 3, cx + 4, cy + 4], fill=white)
            elif col == 1:
                d.rectangle([cx - 5, cy - 5, cx + 4, cy + 4], outline=white)
                d.line([(cx - 5, cy - 4), (cx + 4, cy - 4)], fill=white)
            elif col == 2:
                d.rectangle([cx - 3, cy - 6, cx + 5, cy + 2], outline=white)
                d.rectangle([cx - 6, cy - 3, cx + 2, cy + 5], outline=white, fill=face if row else None)
            else:
                d.line([(cx - 5, cy - 5), (cx + 5, cy + 5)], fill=white, width=2)
                d.line([(cx - 5, cy + 5), (cx + 5, cy - 5)], fill=white, width=2)
    files["dialog-sysbutton.bmp"] = bmp_bytes(sb)

    lr = Image.new("RGB", (BW * 2, 4), FRAME)
    files["left-right-border.bmp"] = bmp_bytes(lr)

    bottom = Image.new("RGB", (BW * 2 + 1, BH), FRAME)
    files["bottom-border.bmp"] = bmp_bytes(bottom)

    # Button: 5 | 1 | 5 pixels, four rows of 24: normal, hover, pressed, disabled.
    bl, bm, br, sh = 5, 1, 5, 24
    btn = Image.new("RGB", (bl + bm + br, sh * 4), (255, 255, 255))
    d = ImageDraw.Draw(btn)
    looks = [((252, 252, 252), (226, 232, 240), (138, 160, 190)),
             ((236, 244, 255), (196, 222, 252), (62, 128, 214)),
             ((184, 210, 244), (150, 186, 236), (36, 92, 170)),
             ((244, 244, 244), (236, 236, 236), (190, 190, 190))]
    for row, (top, bot, edge) in enumerate(looks):
        y0 = row * sh
        art.vgradient(d, (0, y0, bl + bm + br, y0 + sh), top, bot)
        d.rounded_rectangle([0, y0, bl + bm + br - 1, y0 + sh - 1], 3, outline=edge)
    files["button.bmp"] = bmp_bytes(btn)

    # Check box: eight 14 x 14 cells (unchecked n/h/p/d, checked n/h/p/d).
    cb = Image.new("RGB", (14 * 8, 14), (255, 255, 255))
    d = ImageDraw.Draw(cb)
    edges = [(112, 128, 150), (62, 128, 214), (36, 92, 170), (190, 190, 190)]
    fills = [(255, 255, 255), (236, 244, 255), (200, 222, 250), (240, 240, 240)]
    for i in range(8):
        k = i % 4
        x0 = i * 14
        d.rectangle([x0 + 1, 1, x0 + 12, 12], outline=edges[k], fill=fills[k])
        if i >= 4:
            mark = (190, 190, 190) if k == 3 else (36, 92, 170)
            d.line([(x0 + 3, 7), (x0 + 5, 10), (x0 + 10, 3)], fill=mark, width=2)
    files["checkbox.bmp"] = bmp_bytes(cb)

    files["res.ini"] = ("""; The default skin: sizes in pixels, colours as red,green,blue.
[dialog]
title_left_width=%d
title_mid_width=%d
title_right_width=%d
corner_width=6
corner_height=6
system_button_top=4
title_text_top=8
title_text_color=255,255,255
background_color=248,250,253

[button]
button_left_width=5
button_mid_width=1
button_right_width=5
button_center_text=1
button_normal_color=20,40,70
button_active_color=10,60,140
button_push_color=255,255,255
button_disabled_color=150,150,150
button_transparent_color=255,0,255

[checkbox]
checkbox_text_color=20,40,70

[edit]
edit_up_color=120,160,210
edit_mid_color=138,160,190
edit_down_color=200,215,235
edit_hover_up_color=40,110,200
edit_hover_mid_color=62,128,214
edit_hover_down_color=150,190,240
edit_background_normal_color=255,255,255
edit_background_hover_color=240,246,255
edit_background_disable_color=236,236,236
""" % (TL, TM, TR)).replace("\n", "\r\n").encode()
    return files

# ---- numbered resources --------------------------------------------------------

def menu_images():
    """The menu image list, by index: 0 settings, 2 show window, 3 logs,
    4 exit, 5 routes, 10 SOCKS proxy, 11 SS/SSR proxy; the others are spare."""
    b = art.breeze
    return [art.gear(16), b("help-about", 16), b("window", 16), b("view-list-text", 16),
            b("application-exit", 16), b("routeplanning", 16), b("view-calendar-list", 16),
            b("user-identity", 16), b("view-refresh", 16), b("globe", 16), b("network-server", 16),
            b("network-vpn", 16)]


def mode_images():
    """By proxy-mode type: 0 everything through the tunnel, 1 and 2 the rule
    files, 3 the browser through the desktop proxy for every site, 4 the
    same for foreign sites only."""
    b = art.breeze
    browser = b("internet-web-browser", 16)
    return [b("globe", 16), b("view-filter", 16), b("view-list-details", 16), browser,
            art.badge(browser, b("view-filter", 9))]


def resources():
    res = []  # (kind, id, bytes)
    white = art.WHITE
    b = art.breeze
    res.append(("Bitmap", 137, bmp_bytes(art.on(white, art.logo(128)))))
    res.append(("Bitmap", 138, bmp_bytes(art.on(white, art.logo(128, connected=False)))))
    res.append(("Bitmap", 139, bmp_bytes(art.flag_strip())))
    res.append(("Bitmap", 153, bmp_bytes(art.icon_strip(menu_images(), white))))
    res.append(("Bitmap", 156, bmp_bytes(art.icon_strip(mode_images(), art.MAGENTA))))
    res.append(("Bitmap", 233, bmp_bytes(art.on(white, art.logo(128)))))
    # Picture buttons of the main windows, 32 x 32 a state. The windows may
    # show them smaller (the test button is a square of the selector's
    # height, about 20 pixels), so the glyphs are the bold 16-pixel drawings,
    # enlarged; the test button's fills its face.
    def bold(name, size=24):
        return b(name, size, drawing=16)

    glyphs = {235: bold("list-add"), 236: bold("edit-delete"), 237: bold("help-donate"), 238: bold("document-edit"),
              239: bold("user-identity"), 240: art.gear(22), 241: bold("help-about"), 242: bold("speedometer", 28),
              251: bold("view-list-details")}
    for rid in sorted(glyphs):
        res.append(("Bitmap", rid, bmp_bytes(art.button_strip(32, 32, glyphs[rid]))))
    res.append(("Bitmap", 243, bmp_bytes(art.on(white, art.tinted(b("user-identity", 16), art.INK)))))
    res.append(("Bitmap", 244, bmp_bytes(art.on(white, art.tinted(b("object-locked", 16), art.INK)))))
    # The agent window's five buttons, 64 x 28 a state: 249 opens the settings
    # menu and 250 the account menu; the first three are hidden.
    agent = {246: b("go-home", 22), 247: b("help-donate", 22), 248: b("help-about", 22), 249: art.gear(20),
             250: b("user-identity", 22)}
    for rid in sorted(agent):
        res.append(("Bitmap", rid, bmp_bytes(art.button_strip(64, 28, agent[rid]))))
    # Window and tray icons in two sizes; the node dialogs' button icons are
    # drawn at their natural size, which is the buttons' 16 pixels.
    window_icons = {128: lambda s: art.logo(s), 158: lambda s: b("dialog-warning", s, drawing=32),
                    228: lambda s: art.logo(s, connected=False)}
    for rid in sorted(window_icons):
        res.append(("Icon", rid, ico_bytes([window_icons[rid](32), window_icons[rid](16)])))
    red = (218, 68, 83)
    button_icons = {149: art.tinted(b("link", 16), art.INK), 150: art.tinted(b("link", 16), art.GREY_INK),
                    159: art.tinted(b("mark-location", 16), red)}
    for rid in sorted(button_icons):
        res.append(("Icon", rid, ico_bytes([button_icons[rid]])))
    for rid, (w, h, count, delay) in ((146, (128, 128, 20, 9)), (160, (16, 16, 8, 9)), (225, (160, 24, 21, 7))):
        frames, palette = animation(w, h, count)
        res.append(("Gif", rid, gif_bytes(frames, palette, delay, 2)))
    return res


def animation(w, h, count):
    palette = [(255, 255, 255), (62, 128, 214), (190, 210, 240), (36, 92, 170)]
    frames = []
    for i in range(count):
        img = Image.new("P", (w, h), 0)
        d = ImageDraw.Draw(img)
        if w == h:
            import math
            cx, cy, r = w / 2, h / 2, w * 0.4
            for k in range(count):
                a = 2 * math.pi * k / count
                x, y = cx + r * math.cos(a), cy + r * math.sin(a)
                s = max(1, w // 12)
                d.ellipse([x - s, y - s, x + s, y + s], fill=1 if k == i else 2)
        else:
            d.rectangle([0, h // 2 - 3, w - 1, h // 2 + 3], fill=2)
            x = (w - 24) * i // max(1, count - 1)
            d.rectangle([x, h // 2 - 5, x + 23, h // 2 + 5], fill=1)
        frames.append(img)
    return frames, palette


def cpp_source(res):
    lines = ["// Generated by tools/gen-resources.py; do not edit.",
             '#include "ui/platform/Resources.h"', "", "namespace {"]
    for kind, rid, data in res:
        lines.append("const unsigned char k%s%d[] = {" % (kind, rid))
        for i in range(0, len(data), 24):
            lines.append("    " + ",".join(str(b) for b in data[i:i + 24]) + ",")
        lines.append("};")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const ResourceBlob kCompiledResources[] = {")
    for kind, rid, data in res:
        lines.append("    {ResourceKind::%s, %d, k%s%d, sizeof k%s%d}," % (kind, rid, kind, rid, kind, rid))
    lines.append("};")
    lines.append("const size_t kCompiledResourceCount = sizeof kCompiledResources / sizeof kCompiledResources[0];")
    return ("\n".join(lines) + "\n").encode()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--skins", required=True)
    ap.add_argument("--depfile", help="make-style list of the artwork files read, for the build")
    a = ap.parse_args()
    try:
        res = resources()
    except art.MissingArtwork as e:
        sys.exit("gen-resources: %s" % e)
    os.makedirs(os.path.dirname(a.source), exist_ok=True)
    write_if_changed(a.source, cpp_source(res))
    if a.depfile:
        used = sorted(set(art.USED))
        write_if_changed(a.depfile, ("%s: %s\n" % (a.source, " ".join(used))).encode())
    folder = os.path.join(a.skins, "default")
    os.makedirs(folder, exist_ok=True)
    for name, data in skin_files().items():
        write_if_changed(os.path.join(folder, name), data)


if __name__ == "__main__":
    main()
