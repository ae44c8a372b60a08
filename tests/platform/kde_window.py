#!/usr/bin/python3
"""A native Wayland window for the KDE tests: GTK 3 with GDK_BACKEND=wayland (foot dies under kwin's virtual
output). usage: kde_window.py APP_ID TITLE [TITLE_FILE]; prints "shown" once mapped and takes a new title from
TITLE_FILE whenever that file appears (then removes it)."""
import os
import sys

os.environ["GDK_BACKEND"] = "wayland"
import gi  # noqa: E402

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

app_id, title = sys.argv[1], sys.argv[2]
title_file = sys.argv[3] if len(sys.argv) > 3 else None
GLib.set_prgname(app_id)  # GTK's Wayland app id
window = Gtk.Window(title=title)
window.set_default_size(480, 320)
window.add(Gtk.Label(label=title))
window.connect("destroy", Gtk.main_quit)
window.connect("map-event", lambda *a: print("shown", flush=True))


def look():
    if title_file and os.path.exists(title_file):
        with open(title_file) as f:
            window.set_title(f.read().strip())
        os.remove(title_file)
    return True


GLib.timeout_add(100, look)
window.show_all()
Gtk.main()
