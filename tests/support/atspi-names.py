#!/usr/bin/python3
# Prints, as JSON, the role and name of every control that one application
# shows on the accessibility bus (AT-SPI): [{"role": ..., "name": ...}, ...].
# The application is the first whose process id is given, or whose name
# contains the given text. The session bus in the environment leads to the
# accessibility bus, as it does for a screen reader.
import json
import sys

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402

CONTROL_ROLES = {
    Atspi.Role.PUSH_BUTTON, Atspi.Role.TOGGLE_BUTTON, Atspi.Role.CHECK_BOX, Atspi.Role.ENTRY,
    Atspi.Role.PASSWORD_TEXT, Atspi.Role.LINK, Atspi.Role.RADIO_BUTTON, Atspi.Role.COMBO_BOX,
    Atspi.Role.MENU_ITEM,
}
MAX_NODES = 5000


def find_app(wanted):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        try:
            pid = app.get_process_id()
        except Exception:
            pid = None
        if str(pid) == wanted or wanted in (app.get_name() or ''):
            return app
    return None


def controls(root):
    found, stack, seen = [], [root], 0
    while stack and seen < MAX_NODES:
        node = stack.pop()
        seen += 1
        try:
            role = node.get_role()
            if role in CONTROL_ROLES:
                found.append({'role': node.get_role_name(), 'name': node.get_name() or ''})
            count = node.get_child_count()
        except Exception:
            continue
        for i in reversed(range(count)):
            child = node.get_child_at_index(i)
            if child is not None:
                stack.append(child)
    return found


def main():
    app = find_app(sys.argv[1])
    if app is None:
        names = []
        desktop = Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            child = desktop.get_child_at_index(i)
            names.append(child.get_name() if child else None)
        print(json.dumps({'error': 'application not on the accessibility bus', 'applications': names}))
        return 1
    print(json.dumps({'application': app.get_name(), 'controls': controls(app)}))
    return 0


if __name__ == '__main__':
    sys.exit(main())
