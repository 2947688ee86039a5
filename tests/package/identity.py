"""What a desktop sees of the shell: its menu entry, and the class and icon
of its windows, which must agree for the desktop to group the running
windows under the entry."""

import configparser
import os
import subprocess

from Xlib import Xatom


def read_entry(path):
    """The [Desktop Entry] group of a desktop entry file, as a dict."""
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str  # keys are case-sensitive
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return dict(parser["Desktop Entry"])


def window_icons(screen, window):
    """{(width, height): [ARGB pixel, ...]} from the window's _NET_WM_ICON."""
    prop = window.get_full_property(screen.d.intern_atom("_NET_WM_ICON"), Xatom.CARDINAL)
    icons = {}
    if prop is None:
        return icons
    values = list(prop.value)
    i = 0
    while i + 2 <= len(values):
        width, height = values[i], values[i + 1]
        icons[(width, height)] = [v & 0xFFFFFFFF for v in values[i + 2:i + 2 + width * height]]
        i += 2 + width * height
    return icons


def png_pixels(path):
    """(width, height, [ARGB pixel, ...]) of a PNG file, read with ImageMagick."""
    size = subprocess.run(["identify", "-format", "%w %h", path], capture_output=True, text=True, check=True)
    width, height = (int(n) for n in size.stdout.split())
    raw = subprocess.run(["convert", path, "-depth", "8", "rgba:-"], capture_output=True, check=True).stdout
    pixels = []
    for k in range(0, len(raw), 4):
        r, g, b, a = raw[k:k + 4]
        pixels.append((a << 24) | (r << 16) | (g << 8) | b)
    return width, height, pixels


def differing_pixels(argb, expected):
    """How many pixels differ, ignoring the colour of fully transparent ones
    (which no one sees and tools store differently)."""
    if len(argb) != len(expected):
        return max(len(argb), len(expected))
    return sum(1 for a, b in zip(argb, expected)
               if (a >> 24) != (b >> 24) or ((a >> 24) and a != b))


def assert_window_carries(test, screen, window, entry, icon_files):
    """The window's class is the entry's StartupWMClass (instance and class
    alike, as desktops compare either), and each icon size it carries shows
    the picture of the PNG file of that size in `icon_files`."""
    test.assertEqual(window.get_wm_class(), (entry["StartupWMClass"], entry["StartupWMClass"]))
    icons = window_icons(screen, window)
    test.assertTrue(icons, "the window carries no icon")
    expected = {}
    for path in icon_files:
        width, height, pixels = png_pixels(path)
        expected[(width, height)] = pixels
    compared = 0
    for size, pixels in sorted(icons.items()):
        if size in expected:
            test.assertEqual(differing_pixels(pixels, expected[size]), 0, f"icon {size} is another picture")
            compared += 1
    test.assertGreaterEqual(compared, 2, f"sizes carried: {sorted(icons)}")


def data_dirs_without_icons(place):
    """An XDG_DATA_DIRS value under `place` that hides every icon theme of
    the machine (an installed package's icon included) and keeps what the
    toolkit needs to read images and settings: the MIME database and the
    settings schemas."""
    folder = os.path.join(place, "data-dirs")
    os.makedirs(folder, exist_ok=True)
    for name in ("mime", "glib-2.0"):
        if not os.path.lexists(os.path.join(folder, name)):
            os.symlink(os.path.join("/usr/share", name), os.path.join(folder, name))
    return folder
