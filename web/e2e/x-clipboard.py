#!/usr/bin/python3
# The X CLIPBOARD of $DISPLAY for the page tests. "set TEXT" owns the clipboard with TEXT, prints
# READY and keeps it until killed; "get" prints the clipboard's text (empty when none).
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, Gtk  # noqa: E402

clipboard = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
if sys.argv[1] == 'set':
    clipboard.set_text(sys.argv[2], -1)
    print('READY', flush=True)
    Gtk.main()
else:
    print(clipboard.wait_for_text() or '', end='')
