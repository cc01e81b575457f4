#!/usr/bin/python3
"""A user's X server as a witness of what root offers it.

x_witness.py serve SOCKET
    A fake X server listening on SOCKET: prints "ready", then for each
    connection the authorization the client offers in its connection setup,
    "offered NAME HEX" ("-" for an empty one), and holds the connection
    without an answer: the client waits there until the test ends it.

x_witness.py wait-window SECONDS
    On the real display DISPLAY names: waits (by X events, SECONDS at most)
    until a window whose name begins with "Larkmoor" is viewable; prints
    "window NAME", or ends with status 1.
"""
import select
import socket
import struct
import sys
import time


def recv_exact(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def padded(size):
    return (size + 3) & ~3


def serve(path):
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(8)
    print("ready", flush=True)
    held = []
    while True:
        conn, _ = server.accept()
        head = recv_exact(conn, 12)
        if head is None:
            conn.close()
            continue
        order = "<" if head[0:1] == b"l" else ">"
        _, _, name_size, data_size = struct.unpack(order + "HHHH", head[2:10])
        name = recv_exact(conn, padded(name_size)) or b""
        data = recv_exact(conn, padded(data_size)) or b""
        name, data = name[:name_size], data[:data_size]
        print("offered %s %s" % (name.decode("latin-1") or "-", data.hex() or "-"), flush=True)
        held.append(conn)


def wait_window(seconds):
    from Xlib import X, display, error

    d = display.Display()
    root = d.screen().root
    root.change_attributes(event_mask=X.SubstructureNotifyMask)

    def named(window):
        try:
            name = window.get_wm_name() or ""
            viewable = window.get_attributes().map_state == X.IsViewable
        except error.XError:
            return None
        if isinstance(name, bytes):
            name = name.decode("utf-8", "replace")
        return name if viewable and name.startswith("Larkmoor") else None

    def watch(window):
        try:
            window.change_attributes(event_mask=X.PropertyChangeMask | X.StructureNotifyMask)
        except error.XError:
            pass

    for window in root.query_tree().children:
        watch(window)
    d.sync()
    for window in root.query_tree().children:
        name = named(window)
        if name:
            print("window " + name, flush=True)
            return 0
    deadline = time.monotonic() + seconds
    while True:
        while d.pending_events():
            event = d.next_event()
            if event.type == X.CreateNotify:
                watch(event.window)
                d.sync()
            if event.type in (X.CreateNotify, X.MapNotify, X.PropertyNotify):
                name = named(event.window)
                if name:
                    print("window " + name, flush=True)
                    return 0
        left = deadline - time.monotonic()
        if left <= 0:
            print("no Larkmoor window within %d s" % seconds, file=sys.stderr)
            return 1
        select.select([d.fileno()], [], [], left)


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "serve":
        serve(sys.argv[2])
    elif len(sys.argv) == 3 and sys.argv[1] == "wait-window":
        sys.exit(wait_window(int(sys.argv[2])))
    else:
        sys.exit(__doc__)
