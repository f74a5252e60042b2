#!/usr/bin/python3
"""Saves what the X server shows in one rectangle as a PNG.

    capture_window.py OUT.png X Y WIDTH HEIGHT     (DISPLAY names the screen)

Reads the screen itself rather than asking WebKit for a snapshot: the
window draws its page without GPU compositing, and WebKitWebDriver's
screenshot command never answers in that mode.
"""
import sys

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def main():
    out, x, y, width, height = sys.argv[1], *map(int, sys.argv[2:6])
    root = Gdk.get_default_root_window()
    if root is None:
        sys.exit("no X display")
    pixbuf = Gdk.pixbuf_get_from_window(root, x, y, width, height)
    if pixbuf is None:
        sys.exit("the rectangle could not be read")
    pixbuf.savev(out, "png", [], [])


if __name__ == "__main__":
    main()
