#!/usr/bin/python3
# A stand-in for a desktop's tray on the session bus: it owns the name
# org.kde.StatusNotifierWatcher, takes items' registrations, and reads and
# clicks them as a tray host would. It prints one JSON object per line:
#   {"ready": true}                              once the name is its own
#   {"registered": SERVICE, "sender": NAME}      for each registration
#   {"unregistered": SERVICE}                    when an item's owner goes
# and answers these commands on standard input, for the last item registered:
#   item    {"item": {property: value}} for every property of the item
#   menu    {"menu": [[id, label, toggle-state or null], ...]}, the top level of its menu
#   click LABEL   sends the menu entry's "clicked" event; {"clicked": LABEL}
#   activate      calls Activate(0, 0) on the item; {"activated": true}
# A failed command prints {"error": TEXT}.
import json
import sys

import gi

gi.require_version('Gio', '2.0')
from gi.repository import Gio, GLib  # noqa: E402

WATCHER = 'org.kde.StatusNotifierWatcher'
ITEM = 'org.kde.StatusNotifierItem'
MENU = 'com.canonical.dbusmenu'
XML = f'''<node><interface name="{WATCHER}">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>'''

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
items = {}  # service -> (bus name, object path, name watch)
last = None


def say(**what):
    print(json.dumps(what), flush=True)


def item_gone(service):
    global last
    bus_name, path, watch = items.pop(service)
    Gio.bus_unwatch_name(watch)
    if last == service:
        last = None
    bus.emit_signal(None, '/StatusNotifierWatcher', WATCHER, 'StatusNotifierItemUnregistered',
                    GLib.Variant('(s)', (service,)))
    say(unregistered=service)


def register(sender, service):
    global last
    bus_name, path = (sender, service) if service.startswith('/') else (service, '/StatusNotifierItem')
    if service in items:
        item_gone(service)
    watch = Gio.bus_watch_name_on_connection(bus, bus_name, Gio.BusNameWatcherFlags.NONE, None,
                                             lambda _c, _n: item_gone(service))
    items[service] = (bus_name, path, watch)
    last = service
    bus.emit_signal(None, '/StatusNotifierWatcher', WATCHER, 'StatusNotifierItemRegistered',
                    GLib.Variant('(s)', (service,)))
    say(registered=service, sender=sender)


def on_call(_conn, sender, _path, _iface, method, params, invocation):
    if method == 'RegisterStatusNotifierItem':
        register(sender, params.unpack()[0])
    invocation.return_value(None)


def on_get(_conn, _sender, _path, _iface, prop):
    values = {'RegisteredStatusNotifierItems': GLib.Variant('as', list(items)),
              'IsStatusNotifierHostRegistered': GLib.Variant('b', True),
              'ProtocolVersion': GLib.Variant('i', 0)}
    return values.get(prop)


def call(bus_name, path, iface, method, args, reply=None):
    return bus.call_sync(bus_name, path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 5000, None).unpack()


def menu_entries(bus_name, menu_path):
    _rev, (_id, _props, children) = call(bus_name, menu_path, MENU, 'GetLayout', GLib.Variant('(iias)', (0, 1, [])))
    return [[child[0], child[1].get('label'), child[1].get('toggle-state')] for child in children]


def command(line):
    words = line.split(maxsplit=1)
    if not words:
        return
    if last is None:
        return say(error='no item is registered')
    bus_name, path, _watch = items[last]
    if words[0] == 'item':
        (props,) = call(bus_name, path, 'org.freedesktop.DBus.Properties', 'GetAll', GLib.Variant('(s)', (ITEM,)))
        pixmaps = props.pop('IconPixmap', [])
        props['IconPixmap'] = [[w, h, len(data)] for w, h, data in pixmaps]
        props['ToolTip'] = list(props['ToolTip'][:1]) + [props['ToolTip'][2], props['ToolTip'][3]]
        return say(item=props)
    (menu_path,) = call(bus_name, path, 'org.freedesktop.DBus.Properties', 'Get', GLib.Variant('(ss)', (ITEM, 'Menu')))
    if words[0] == 'menu':
        return say(menu=menu_entries(bus_name, menu_path))
    if words[0] == 'click' and len(words) == 2:
        ids = [i for i, label, _state in menu_entries(bus_name, menu_path) if label == words[1]]
        if not ids:
            return say(error=f'no menu entry {words[1]}')
        call(bus_name, menu_path, MENU, 'Event', GLib.Variant('(isvu)', (ids[0], 'clicked', GLib.Variant('i', 0), 0)))
        return say(clicked=words[1])
    if words[0] == 'activate':
        call(bus_name, path, ITEM, 'Activate', GLib.Variant('(ii)', (0, 0)))
        return say(activated=True)
    say(error=f'unknown command {words[0]}')


def on_input(channel, _condition):
    line = channel.readline()
    if not line:
        loop.quit()
        return False
    try:
        command(line.strip())
    except GLib.Error as err:
        say(error=err.message)
    return True


node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object('/StatusNotifierWatcher', node.interfaces[0], on_call, on_get, None)
reply = bus.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                      GLib.Variant('(su)', (WATCHER, 4)), None, Gio.DBusCallFlags.NONE, -1, None)
if reply.unpack()[0] != 1:
    sys.exit(f'sn-watcher: the name {WATCHER} is taken')
say(ready=True)
loop = GLib.MainLoop()
GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                  GLib.IOCondition.IN | GLib.IOCondition.HUP, on_input)
loop.run()
