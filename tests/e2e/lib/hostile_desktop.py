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
# hostile_desktop.py hold grab|configure|resize|xsettings
#   One way a client of the display holds root's UI thread, done when a
#   line comes on standard input: "grab" grabs the server and keeps it;
#   "configure" sends every window titled "Larkmoor..." a ConfigureNotify
#   of 65535 x 65535 and waits (10 s at most) until the window has handled
#   it; "resize" does the same by configuring the windows to that size;
#   "xsettings" is the display's XSETTINGS manager from the start, with sane
#   settings, and then publishes a setting of length -12 in a list that
#   says 0xffffffff of them. Prints "ready" at the start and "held" when
#   done; runs until ended. A grab ends at a next line "release" (printed
#   as "released"), with every client the grab kept in its connection
#   set-up past the X server's time-out (-to) dropped.
# hostile_desktop.py wait-box
#   Waits until a box (a window of dialog type) is shown, and prints "box".
# hostile_desktop.py type TEXT...
#   Waits for a window whose title starts with "Larkmoor", puts the pointer
#   on it and types each TEXT on the keyboard (XTest), a Tab between two,
#   Return after the last.
import os
import select
import signal
import socket
import struct
import sys
import time

from Xlib import X, XK, Xatom, display
from Xlib.ext import xtest
from Xlib.protocol import event


def owned_window(d, selection, properties):
    screen = d.screen()
    root = screen.root
    atom = d.intern_atom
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


def xsettings_blob(serial, settings, count=None):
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
    count = len(settings) if count is None else count
    return struct.pack("<B3xII", 0, serial, count) + body  # 0: least significant byte first


def program_windows(d, dialogs=False):
    # Viewable top-level windows titled "Larkmoor..." (or, with dialogs, of
    # dialog type).
    root = d.screen().root
    dialog = d.intern_atom("_NET_WM_WINDOW_TYPE_DIALOG")
    found = []
    for w in root.query_tree().children:
        try:
            if w.get_attributes().map_state != X.IsViewable:
                continue
            if dialogs:
                kinds = w.get_full_property(d.intern_atom("_NET_WM_WINDOW_TYPE"), Xatom.ATOM)
                if kinds and dialog in kinds.value:
                    found.append(w)
                continue
            name = w.get_wm_name() or ""
        except Exception:
            continue
        if isinstance(name, bytes):
            name = name.decode("utf-8", "replace")
        if name.startswith("Larkmoor"):
            found.append(w)
    return found


def answered(d, window, seconds=30):
    # Qt's UI thread answers a ping once it has handled all the display sent
    # it before (a window's showing, the pointer's entering, a size), to the
    # root window's structure, which the caller watches. False when no
    # answer came in time.
    ping = d.intern_atom("_NET_WM_PING")
    stamp = int(time.monotonic() * 1000) & 0xffffffff
    window.send_event(event.ClientMessage(window=window, client_type=d.intern_atom("WM_PROTOCOLS"),
                                          data=(32, [ping, stamp, window.id, 0, 0])))
    d.sync()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if d.pending_events() or select.select([d.fileno()], [], [], end - time.monotonic())[0]:
            e = d.next_event()
            if e.type == X.ClientMessage and e.data[1][0] == ping and e.data[1][1] == stamp:
                return True
    return False


def hold(how):
    d = display.Display()
    atom = d.intern_atom
    settings_type = atom("_XSETTINGS_SETTINGS")
    if how == "xsettings":
        manager = owned_window(d, "_XSETTINGS_S%d" % d.get_default_screen(),
                               [("_XSETTINGS_SETTINGS", settings_type, 8,
                                 xsettings_blob(1, [("Net/ThemeName", "Adwaita"), ("Xft/DPI", 96 * 1024)]))])
    d.sync()
    print("ready", flush=True)
    sys.stdin.readline()
    if how == "grab":
        d.grab_server()
        d.sync()
    elif how == "xsettings":
        # Name "", then a string value of length -12: Qt's parser steps
        # back as far as it went and reads the same setting 2^32 times.
        bad = xsettings_blob(2, [])[:8] + struct.pack("<I", 0xffffffff)
        bad += struct.pack("<BxH", 1, 0) + struct.pack("<Ii", 0, -12) + b"\0" * 16
        manager.change_property(settings_type, settings_type, 8, bad)
        d.sync()
    elif how in ("configure", "resize"):
        windows = program_windows(d)
        if not windows:
            sys.exit("no Larkmoor window")
        d.screen().root.change_attributes(event_mask=X.StructureNotifyMask)
        for w in windows:
            if how == "resize":  # the server's own ConfigureNotify follows
                w.configure(width=65535, height=65535)
            else:
                w.send_event(event.ConfigureNotify(window=w, event=w, above_sibling=X.NONE, x=0, y=0,
                                                   width=65535, height=65535, border_width=0,
                                                   override=False), event_mask=X.StructureNotifyMask)
        d.sync()
        # Twice: the second is handled once the first pass's new sizes were
        # given to the widgets.
        for _ in range(2):
            if not answered(d, windows[-1], 10):
                print("no answer to a ping within 10 s", flush=True)
                break
    print("held", flush=True)
    if how == "grab" and sys.stdin.readline().strip() == "release":
        release(d)
    signal.pause()


def release(d):
    # The X server drops a client still in its connection set-up for longer
    # than its time-out (-to) when the next connection comes: that next one
    # is a bare socket's, made while the grab lasts, so that every client
    # held by the grab past the time-out is dropped before the grab ends.
    def clients():
        return {c.resource_base for c in d.res_query_clients().clients}

    before = clients()
    number = os.environ["DISPLAY"].split(":")[1].split(".")[0]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect("/tmp/.X11-unix/X" + number)
    # The grabbing client is still served: each query is a round trip, and
    # the bare socket counts once the server took it in.
    while not clients() - before:
        pass
    d.ungrab_server()
    d.sync()
    s.close()
    print("released", flush=True)


def wait_box():
    d = display.Display()
    root = d.screen().root
    # Watched before looking, so a box shown in between is seen either way.
    root.change_attributes(event_mask=X.SubstructureNotifyMask)
    d.sync()
    while not program_windows(d, dialogs=True):
        d.next_event()
    print("box", flush=True)


def publish(user_dir, marker_dir, session_bus):
    # Deep enough to leave any folder a library joins the name to.
    up = "../" * 16 + user_dir.lstrip("/")

    def bus_address(channel):
        # dbus escapes every byte outside [-0-9A-Za-z_/.\*] as %XX.
        command = "touch " + marker_dir + "/" + channel
        return "unixexec:path=/bin/sh,argv1=-c,argv2=" + "".join(
            c if c.isalnum() or c in "-_/.\\*" else "%%%02x" % ord(c) for c in command)

    def xsettings(serial, cursor_theme):
        return xsettings_blob(serial, [
            ("Net/ThemeName", up + "/gtk-theme"),
            ("Net/IconThemeName", up + "/icon-theme"),
            ("Gtk/CursorThemeName", up + "/" + cursor_theme),
            ("Gtk/CursorThemeSize", 48),
            ("Gtk/Modules", up + "/gtk-module"),
            ("Gtk/IMModule", up + "/im-module"),
            ("Gtk/KeyThemeName", up + "/key-theme"),
            ("Xft/DPI", 96 * 1024),
            ("Xft/HintStyle", up + "/xft"),
        ])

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
            owned_window(d, "_DBUS_SESSION_BUS_SELECTION_root_" + machine, [
                ("_DBUS_SESSION_BUS_ADDRESS", Xatom.STRING, 8, bus_address("session-bus").encode()),
                ("_DBUS_SESSION_BUS_PID", Xatom.CARDINAL, 32, [os.getpid()]),
            ])
    settings_type = atom("_XSETTINGS_SETTINGS")
    manager = owned_window(d, "_XSETTINGS_S%d" % number,
                           [("_XSETTINGS_SETTINGS", settings_type, 8, xsettings(1, "xsettings-theme"))])
    owned_window(d, "_NET_SYSTEM_TRAY_S%d" % number, [])
    tray_opcode = atom("_NET_SYSTEM_TRAY_OPCODE")
    d.sync()
    print("ready", flush=True)

    # A dock is told as it comes; the cursor theme changes every half second.
    serial = 1
    change = time.monotonic() + 0.5
    while True:
        if d.pending_events() or select.select([d.fileno()], [], [], max(0, change - time.monotonic()))[0]:
            e = d.next_event()
            if e.type == X.ClientMessage and e.client_type == tray_opcode and e.data[1][1] == 0:
                print("tray: dock", flush=True)
        if time.monotonic() >= change:
            change += 0.5
            serial += 1
            manager.change_property(settings_type, settings_type, 8,
                                    xsettings(serial, "xsettings-theme%d" % (serial % 2)))
            d.sync()


def type_text(texts):
    d = display.Display()
    root = d.screen().root
    # Watched before looking, so a window mapped in between is seen either
    # way; 30 s at most. Qt answers a ping to the root window's structure.
    root.change_attributes(event_mask=X.SubstructureNotifyMask | X.StructureNotifyMask)
    d.sync()
    deadline = time.monotonic() + 30
    windows = program_windows(d)
    while not windows and time.monotonic() < deadline:
        if d.pending_events() or select.select([d.fileno()], [], [], deadline - time.monotonic())[0]:
            d.next_event()
        windows = program_windows(d)
    if not windows:
        sys.exit("no Larkmoor window")
    window = windows[-1]
    if not answered(d, window):
        sys.exit("the window did not answer a ping")
    geometry = window.get_geometry()
    place = window.translate_coords(root, 0, 0)
    xtest.fake_input(d, X.MotionNotify, x=-place.x + geometry.width // 2, y=-place.y + geometry.height // 2)
    d.sync()
    if not answered(d, window):
        sys.exit("the window did not answer a ping")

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
elif sys.argv[1] == "hold":
    try:
        hold(sys.argv[2])
    except Exception as e:  # one line for the test's reader
        print("error: " + repr(e).replace("\n", " "), flush=True)
        sys.exit(1)
elif sys.argv[1] == "wait-box":
    wait_box()
elif sys.argv[1] == "type":
    type_text(sys.argv[2:])
else:
    sys.exit("usage: hostile_desktop.py publish USER-DIR MARKER-DIR [--no-session-bus] | hold HOW | wait-box | type TEXT...")
