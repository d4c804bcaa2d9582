#!/usr/bin/python3
# A small GTK 3 window for the text-focus tests, the counterpart of input_probe: a text field and a
# push button, telling on standard output, one line each:
#   geometry <name> <x> <y> <width> <height>   where a part is in root coordinates (at start)
#   ready                                      shown, active and the field focused
#   focus <name>                               a part took the keyboard focus
# It ends when its standard input closes.
import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


window = Gtk.Window(title="gtk probe")
window.move(60, 40)
window.set_default_size(400, 200)
box = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=12)
field = Gtk.Entry()
field.set_name("field")
button = Gtk.Button(label="Button")
button.set_name("button")
box.pack_start(field, False, False, 0)
box.pack_start(button, False, False, 0)
window.add(box)
parts = (field, button)
for part in parts:
    part.connect("focus-in-event", lambda widget, event: say("focus " + widget.get_name()) or False)


def announce():
    if not window.is_active() or not field.has_focus():
        return True
    origin = window.get_window().get_origin()
    for part in parts:
        x, y = part.translate_coordinates(window, 0, 0)
        allocation = part.get_allocation()
        say("geometry %s %d %d %d %d" % (part.get_name(), origin[-2] + x, origin[-1] + y, allocation.width, allocation.height))
    say("ready")
    return False


def closed(*_):
    Gtk.main_quit()
    return False


window.connect("destroy", Gtk.main_quit)
window.show_all()
window.present()
field.grab_focus()
GLib.timeout_add(20, announce)
GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, closed)
Gtk.main()
