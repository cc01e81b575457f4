"""The program's pictures, made from freely licensed artwork of Debian
packages (see the README): country flags of famfamfam-flag-png, icons of
breeze-icon-theme and, for the settings gear, adwaita-icon-theme. SVG icons
are rendered by rsvg-convert (librsvg2-bin) into memory; only the resource
formats the program reads (BMP, ICO) leave this module, so nothing carries a
timestamp and two runs give the same bytes.

Every file read is recorded in USED, so that the build can rerun the
generator when a package update changes one.
"""
import functools
import io
import os
import subprocess

from PIL import Image, ImageDraw

FLAGS = "/usr/share/flags/countries/16x11"
BREEZE = "/usr/share/icons/breeze"
ADWAITA = "/usr/share/icons/Adwaita/scalable"
BREEZE_SIZES = (16, 22, 32, 48, 64, 96, 128, 256)
BREEZE_CONTEXTS = ("actions", "status", "places", "devices", "apps", "applets", "categories", "preferences")

USED = []

# The country table's codes, in its order: cell i of the flag strip is row i.
COUNTRY_CODES = ("CN US GB FR GR NL NO DE UA RU TH IN KR SG JP PH MY IT ES BR TW HK MO LA VN ID TR PT SE LU "
                 "AU NZ CA MX AR PE PA EG ZA AT RO").split()

MAGENTA = (255, 0, 255)
WHITE = (255, 255, 255)
DIALOG_BACKGROUND = (248, 250, 253)  # the default skin's background_color
INK = (36, 92, 170)  # the skin's frame blue: monochrome icons are drawn in it
GREY_INK = (160, 164, 170)


class MissingArtwork(Exception):
    pass


def _need(path, package):
    if not os.path.isfile(path):
        raise MissingArtwork("%s is missing: install the Debian package %s (.ci/install-packages)" % (path, package))
    USED.append(path)
    return path


def render_svg(path, size):
    """RGBA image of an SVG file rendered at size x size."""
    return _rendered(path, size).copy()


@functools.lru_cache(maxsize=None)
def _rendered(path, size):
    out = subprocess.run(["rsvg-convert", "-w", str(size), "-h", str(size), "-f", "png", path],
                         check=True, stdout=subprocess.PIPE).stdout
    img = Image.open(io.BytesIO(out))
    img.load()
    return img.convert("RGBA")


def breeze_file(name, size):
    """The Breeze drawing of an icon best made for `size`: the folder of that
    size, else the smallest larger one, else the largest there is. Small
    sizes of some colour icons are plain outlines; ask for a larger drawing
    (and scale it) where the colour matters."""
    found = {}
    for ctx in BREEZE_CONTEXTS:
        for s in BREEZE_SIZES:
            p = os.path.join(BREEZE, ctx, str(s), name + ".svg")
            if s not in found and os.path.isfile(p):
                found[s] = p
    if not found:
        raise MissingArtwork("the Breeze icon %s is missing: install breeze-icon-theme (.ci/install-packages)" % name)
    larger = [s for s in sorted(found) if s >= size]
    return _need(found[larger[0] if larger else max(found)], "breeze-icon-theme")


def breeze(name, size, drawing=None):
    """Icon `name` at size x size, from the drawing made for `drawing` pixels
    (default: the one made for `size`)."""
    return render_svg(breeze_file(name, drawing or size), size)


def gear(size):
    return render_svg(_need(os.path.join(ADWAITA, "emblems", "emblem-system-symbolic.svg"), "adwaita-icon-theme"),
                      size)


def flag(code):
    img = Image.open(_need(os.path.join(FLAGS, code.lower() + ".png"), "famfamfam-flag-png"))
    img.load()
    return img.convert("RGBA")


# ---- composing ----------------------------------------------------------------

def tinted(img, colour):
    """A monochrome icon redrawn in one colour, keeping its coverage."""
    out = Image.new("RGBA", img.size, colour + (0,))
    out.putalpha(img.getchannel("A"))
    return out


def greyed(img, lighten=0.45):
    """A washed-out grey copy (the look of something switched off)."""
    grey = img.convert("LA").convert("RGBA")
    white = Image.new("RGBA", img.size, WHITE + (255,))
    faded = Image.blend(grey, white, lighten)
    faded.putalpha(img.getchannel("A"))
    return faded


def on(background, img, size=None):
    """img composed over a solid background, as a 24-bit picture."""
    base = Image.new("RGBA", size or img.size, background + (255,))
    base.alpha_composite(img, ((base.width - img.width) // 2, (base.height - img.height) // 2))
    return base.convert("RGB")


def logo(size, connected=True):
    """The program's emblem: the world, with the green shield of a protected
    connection in front of it; switched off it is a grey world alone."""
    world = breeze_file("internet-web-browser", size)
    img = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    if not connected:
        img.alpha_composite(greyed(render_svg(world, size)))
        return img
    inner = size * 7 // 8
    img.alpha_composite(render_svg(world, inner), (0, 0))
    s = max(9, size * 9 // 16)
    shield = breeze("security-high", s, drawing=64)
    img.alpha_composite(shield, (size - s, size - s))
    return img


def badge(base, emblem):
    """base with a small emblem in its bottom-right corner."""
    img = base.copy()
    s = emblem.width
    img.alpha_composite(emblem, (img.width - s, img.height - s))
    return img


# ---- strips -------------------------------------------------------------------

def flag_strip():
    """41 cells of 16 x 16, magenta (the image list's transparent colour)
    around each 16 x 11 flag."""
    img = Image.new("RGB", (16 * len(COUNTRY_CODES), 16), MAGENTA)
    for i, code in enumerate(COUNTRY_CODES):
        f = flag(code)
        img.paste(f.convert("RGB"), (i * 16, 2), f)
    return img


def icon_strip(icons, key):
    """Icons of 16 x 16 side by side for an image list whose transparent
    colour is key. Soft edges are settled on white (the lists' rows are
    white), and what is mostly see-through becomes the key itself, so no
    fringe of the key colour is left around an icon."""
    img = Image.new("RGB", (16 * len(icons), 16), key)
    for i, icon in enumerate(icons):
        cell = Image.new("RGBA", (16, 16), (0, 0, 0, 0))
        cell.alpha_composite(icon, ((16 - icon.width) // 2, (16 - icon.height) // 2))
        solid = cell.getchannel("A").point(lambda a: 255 if a >= 96 else 0)
        img.paste(on(WHITE, cell), (i * 16, 0), solid)
    return img


# Button faces of the four states (normal, hover, pressed, disabled): the
# gradients and edges of the skin's push button, so picture buttons and text
# buttons look alike; the icon takes the state's ink.
FACES = (((252, 252, 252), (226, 232, 240), (138, 160, 190), INK),
         ((236, 244, 255), (196, 222, 252), (62, 128, 214), (10, 60, 140)),
         ((184, 210, 244), (150, 186, 236), (36, 92, 170), (10, 40, 100)),
         ((244, 244, 244), (236, 236, 236), (200, 200, 200), GREY_INK))


def vgradient(draw, box, top, bottom):
    x0, y0, x1, y1 = box
    n = max(1, y1 - y0)
    for i in range(n):
        t = i / max(1, n - 1)
        c = tuple(int(top[k] + (bottom[k] - top[k]) * t) for k in range(3))
        draw.line([(x0, y0 + i), (x1 - 1, y0 + i)], fill=c)


def button_strip(w, h, glyph):
    """Four stacked w x h states of a picture button showing a monochrome
    glyph; the pressed state moves the glyph one pixel down and right, the
    corners take the dialog's background."""
    img = Image.new("RGB", (w, h * 4), DIALOG_BACKGROUND)
    for row, (top, bottom, edge, ink) in enumerate(FACES):
        y0 = row * h
        face = Image.new("RGB", (w, h), DIALOG_BACKGROUND)
        fd = ImageDraw.Draw(face)
        mask = Image.new("L", (w, h), 0)
        ImageDraw.Draw(mask).rounded_rectangle([0, 0, w - 1, h - 1], 4, fill=255)
        grad = Image.new("RGB", (w, h))
        vgradient(ImageDraw.Draw(grad), (0, 0, w, h), top, bottom)
        face.paste(grad, (0, 0), mask)
        fd.rounded_rectangle([0, 0, w - 1, h - 1], 4, outline=edge)
        shift = 1 if row == 2 else 0
        g = tinted(glyph, ink)
        layer = face.convert("RGBA")
        layer.alpha_composite(g, ((w - g.width) // 2 + shift, (h - g.height) // 2 + shift))
        img.paste(layer.convert("RGB"), (0, y0))
    return img
