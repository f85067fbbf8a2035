#!/usr/bin/python3
# A stand-in for logind on a private system bus: it owns the name
# org.freedesktop.login1 and sends the Manager's PrepareForSleep signal when
# told on standard input ("sleep" sends true, "wake" sends false). It prints
# "ready" once the name is its own, and "sent" after each signal.
import sys

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

PATH = '/org/freedesktop/login1'
INTERFACE = 'org.freedesktop.login1.Manager'

bus = Gio.bus_get_sync(Gio.BusType.SYSTEM, None)
reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                      GLib.Variant('(su)', ('org.freedesktop.login1', 4)), None, Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    sys.exit('fake-login1: the name org.freedesktop.login1 is taken')
print('ready', flush=True)

for line in sys.stdin:
    word = line.strip()
    if word not in ('sleep', 'wake'):
        continue
    bus.emit_signal(None, PATH, INTERFACE, 'PrepareForSleep', GLib.Variant('(b)', (word == 'sleep',)))
    bus.flush_sync(None)
    print('sent', flush=True)
