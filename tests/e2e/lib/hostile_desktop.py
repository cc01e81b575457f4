#!/usr/bin/python3
# The desktop session of a display's owner who means root harm, run as that
# owner (python3-xlib, Debian's).
#
# hostile_desktop.py publish USER-DIR MARKER-DIR [--no-session-bus]
#   Publishes everything a desktop publishes, each with the value a hostile
#   owner chooses: X resources (RESOURCE_MANAGER, as xrdb sets them) whose
#   cursor-theme, Xft and catch-all values lead into USER-DIR through "../",
#   with an "#include" of a file there; an XSETTINGS manager whose theme,
#   cursor, module and input-method names do the same, its cursor theme
#   changing twice a second; the accessibility bus on the root window
#   (AT_SPI_BUS); and, unless --no-session-bus, the owner of the selection
#   dbus-launch asks for root's session bus. Both bus addresses are
#   `unixexec:` ones whose shell leaves a file in MARKER-DIR named after the
#   channel. It is the desktop's system tray too: a tray icon that docks is
#   printed as "tray: dock". Prints "ready" once all is set; runs until
#   ended.
# hostile_desktop.py type TEXT...
#   Waits for a window whose title starts with "Larkmoor", puts the pointer
#   on it and types each TEXT on the keyboard (XTest), a Tab between two,
#   Return after the last.
import os
import struct
import sys
import time

from Xlib import X, XK, Xatom, display
from Xlib.ext import xtest
from Xlib.protocol import event


def publish(user_dir, marker_dir, session_bus):
    # Deep enough to leave any folder a library joins the name to.
    up = "../" * 16 + user_dir.lstrip("/")

    def bus_address(channel):
        # dbus escapes every byte outside [-0-9A-Za-z_/.\*] as %XX.
        command = "touch " + marker_dir + "/" + channel
        return "unixexec:path=/bin/sh,argv1=-c,argv2=" + "".join(
            c if c.isalnum() or c in "-_/.\\*" else "%%%02x" % ord(c) for c in command)

    def xsettings(serial, cursor_theme):
        settings = [
            ("Net/ThemeName", up + "/gtk-theme"),
            ("Net/IconThemeName", up + "/icon-theme"),
            ("Gtk/CursorThemeName", up + "/" + cursor_theme),
            ("Gtk/CursorThemeSize", 48),
            ("Gtk/Modules", up + "/gtk-module"),
            ("Gtk/IMModule", up + "/im-module"),
            ("Gtk/KeyThemeName", up + "/key-theme"),
            ("Xft/DPI", 96 * 1024),
            ("Xft/HintStyle", up + "/xft"),
        ]

        def padded(b):
            return b + b"\0" * (-len(b) % 4)

        body = b""
        for name, value in settings:
            n = name.encode()
            if isinstance(value, int):
                body += struct.pack("<BxH", 0, len(n)) + padded(n) + struct.pack("<Ii", 0, value)
            else:
                v = value.encode()
                body += struct.pack("<BxH", 1, len(n)) + padded(n) + struct.pack("<II", 0, len(v)) + padded(v)
        return struct.pack("<B3xII", 0, serial, len(settings)) + body  # 0: least significant byte first

    resources = "\n".join([
        "Xcursor.theme: " + up + "/resource-theme",
        "Xcursor.theme_core: true",
        "Xcursor.size: 48",
        "Xft.dpi: 96",
        "Xft.antialias: 1",
        "Xft.rgba: rgb",
        "Xft.hintstyle: " + up + "/xft",
        "*customization: " + up + "/customization",
        "*inputMethod: " + up + "/xim",
        '#include "' + user_dir + '/included-resources"',
        "",
    ])

    d = display.Display()
    screen = d.screen()
    root = screen.root
    number = d.get_default_screen()
    atom = d.intern_atom

    def owned_window(selection, properties):
        w = root.create_window(0, 0, 1, 1, 0, screen.root_depth)
        for name, kind, fmt, value in properties:
            w.change_property(atom(name), kind, fmt, value)
        w.set_selection_owner(atom(selection), X.CurrentTime)
        d.sync()
        if d.get_selection_owner(atom(selection)) != w:
            sys.exit("could not own " + selection)
        root.send_event(event.ClientMessage(window=root, client_type=atom("MANAGER"),
                                            data=(32, [X.CurrentTime, atom(selection), w.id, 0, 0])),
                        event_mask=X.StructureNotifyMask)
        return w

    root.change_property(atom("RESOURCE_MANAGER"), Xatom.STRING, 8, resources.encode())
    root.change_property(atom("AT_SPI_BUS"), Xatom.STRING, 8, bus_address("at-spi-bus").encode())
    if session_bus:
        # Whatever machine id root's libdbus reads, its selection is taken.
        ids = set()
        for path in ("/var/lib/dbus/machine-id", "/etc/machine-id"):
            try:
                with open(path) as f:
                    ids.add(f.read().strip())
            except OSError:
                pass
        for machine in ids:
            owned_window("_DBUS_SESSION_BUS_SELECTION_root_" + machine, [
                ("_DBUS_SESSION_BUS_ADDRESS", Xatom.STRING, 8, bus_address("session-bus").encode()),
                ("_DBUS_SESSION_BUS_PID", Xatom.CARDINAL, 32, [os.getpid()]),
            ])
    settings_type = atom("_XSETTINGS_SETTINGS")
    manager = owned_window("_XSETTINGS_S%d" % number,
                           [("_XSETTINGS_SETTINGS", settings_type, 8, xsettings(1, "xsettings-theme"))])
    owned_window("_NET_SYSTEM_TRAY_S%d" % number, [])
    tray_opcode = atom("_NET_SYSTEM_TRAY_OPCODE")
    d.sync()
    print("ready", flush=True)

    serial = 1
    while True:
        time.sleep(0.5)
        while d.pending_events():
            e = d.next_event()
            if e.type == X.ClientMessage and e.client_type == tray_opcode and e.data[1][1] == 0:
                print("tray: dock", flush=True)
        serial += 1
        manager.change_property(settings_type, settings_type, 8,
                                xsettings(serial, "xsettings-theme%d" % (serial % 2)))
        d.sync()


def type_text(texts):
    d = display.Display()
    root = d.screen().root
    window = None
    for _ in range(300):
        for w in root.query_tree().children:
            try:
                name = w.get_wm_name() or ""
                viewable = w.get_attributes().map_state == X.IsViewable
            except Exception:
                continue
            if isinstance(name, bytes):
                name = name.decode("utf-8", "replace")
            if viewable and name.startswith("Larkmoor"):
                window = w
        if window:
            break
        time.sleep(0.1)
    if not window:
        sys.exit("no Larkmoor window")
    time.sleep(1)
    geometry = window.get_geometry()
    place = window.translate_coords(root, 0, 0)
    xtest.fake_input(d, X.MotionNotify, x=-place.x + geometry.width // 2, y=-place.y + geometry.height // 2)
    d.sync()
    time.sleep(0.5)

    def press(keysym):
        code = d.keysym_to_keycode(keysym)
        shifted = d.keycode_to_keysym(code, 0) != keysym
        shift = d.keysym_to_keycode(XK.XK_Shift_L)
        if shifted:
            xtest.fake_input(d, X.KeyPress, shift)
        xtest.fake_input(d, X.KeyPress, code)
        xtest.fake_input(d, X.KeyRelease, code)
        if shifted:
            xtest.fake_input(d, X.KeyRelease, shift)
        d.sync()
        time.sleep(0.02)

    for i, text in enumerate(texts):
        for c in text:
            press(XK.string_to_keysym({"@": "at", ".": "period", " ": "space", "-": "minus"}.get(c, c)))
        press(XK.XK_Tab if i + 1 < len(texts) else XK.XK_Return)


if sys.argv[1] == "publish":
    publish(sys.argv[2], sys.argv[3], "--no-session-bus" not in sys.argv[4:])
elif sys.argv[1] == "type":
    type_text(sys.argv[2:])
else:
    sys.exit("usage: hostile_desktop.py publish USER-DIR MARKER-DIR [--no-session-bus] | type TEXT...")
