#!/usr/bin/python3
"""What a screen reader gets of some elements of a window, read through AT-SPI, the accessibility layer a Linux
screen reader reads.

Usage: screen_reader.py PID ID...

Finds the application of process PID on the accessibility bus and, in its tree (the web view's page included), every
object whose element id is one of the IDs. For each it prints, as one JSON object keyed by id, its role and what a
screen reader can read of it: its name, its text and the same of every object below it, in order. An id not found
is left out (a hidden element has no object). Exit status 3 when there is no accessibility bus, 4 when the
application is not (yet) on it, with the reason on standard error.
"""
import json
import os
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, Gio, GLib  # noqa: E402

# A page in a window nests deeply (window, panes, the web view, the document, then the page's own elements).
MAX_DEPTH = 80


def text_of(node):
    if 'Text' not in (node.get_interfaces() or []):
        return ''
    count = Atspi.Text.get_character_count(node)
    return Atspi.Text.get_text(node, 0, count) if count > 0 else ''


def children(node):
    for i in range(node.get_child_count()):
        child = node.get_child_at_index(i)
        if child is not None:
            yield child


# The name and the text of the node and of everything below it. An embedded object stands in its parent's text as
# U+FFFC; it is read on its own, below.
def reading(node, depth=0):
    parts = []
    name = node.get_name()
    if name:
        parts.append(name)
    text = text_of(node).replace('\ufffc', ' ').strip()
    if text:
        parts.append(text)
    if depth < MAX_DEPTH:
        for child in children(node):
            parts.extend(reading(child, depth + 1))
    return parts


def element_id(node):
    try:
        return (node.get_attributes() or {}).get('id')
    except Exception:  # an object gone meanwhile
        return None


def find(node, wanted, found, depth=0):
    key = element_id(node)
    if key in wanted and key not in found:
        found[key] = {'role': node.get_role_name(), 'reading': reading(node)}
    if depth < MAX_DEPTH:
        for child in children(node):
            find(child, wanted, found, depth + 1)


# Why there is no accessibility bus, or None. The library would end the process without one, so it is asked for
# first, where the library finds it: given in the environment, or started by the session bus.
def no_accessibility_bus():
    if os.environ.get('AT_SPI_BUS_ADDRESS'):
        return None
    try:
        bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        bus.call_sync('org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus', 'GetAddress', None, GLib.VariantType('(s)'),
                      Gio.DBusCallFlags.NONE, 20000, None)
    except GLib.Error as e:
        return e.message
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    pid = int(sys.argv[1])
    wanted = set(sys.argv[2:])
    why = no_accessibility_bus()
    if why:
        print('no accessibility bus: %s' % why, file=sys.stderr)
        return 3
    apps = [a for a in children(Atspi.get_desktop(0)) if a.get_process_id() == pid]
    if not apps:
        print('process %d is not on the accessibility bus' % pid, file=sys.stderr)
        return 4
    found = {}
    for app in apps:
        find(app, wanted, found)
    json.dump(found, sys.stdout, ensure_ascii=False)
    return 0


if __name__ == '__main__':
    sys.exit(main())
