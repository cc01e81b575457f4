#!/usr/bin/env python3
"""IPv6 traffic for the connect tests' outside host, both ends.

  send6.py serve               TCP on [::]:443 (accept, answer "ok", close) and a
                               UDP echo on [::]:53, until killed
  send6.py tcp ADDRESS PORT    one TCP connect and its answer
  send6.py udp ADDRESS PORT [--tclass N] [--mark N] [--from SOURCE]
                               one datagram with that traffic class or mark,
                               and its echo (--from: either kind sent from
                               that address, as a multi-homed program does)
  send6.py icmp ADDRESS        one ICMPv6 echo request and its reply (root)
  send6.py flood ADDRESS PORT SECONDS [--from SOURCE]
                               one UDP datagram a millisecond for that long;
                               prints how many were sent and how many the
                               kernel refused
  --dev NAME                   (any kind) the socket bound to that device

A client prints "ok" when the other end answered, else the errno's name (or
"timeout"), and always ends with status 0: the caller judges.
"""
import errno
import os
import socket
import sys
import threading
import time

SO_MARK = 36


def serve():
    tcp = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    tcp.bind(("::", 443))
    tcp.listen(16)
    udp = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    udp.bind(("::", 53))

    def echo():
        while True:
            data, peer = udp.recvfrom(2048)
            udp.sendto(data, peer)

    threading.Thread(target=echo, daemon=True).start()
    while True:
        conn, _ = tcp.accept()
        conn.sendall(b"ok")
        conn.close()


def said(e):
    if isinstance(e, socket.timeout):
        return "timeout"
    return errno.errorcode.get(e.errno, str(e))


def echo(s, address):
    ident = os.getpid() & 0xFFFF
    # The kernel fills in an ICMPv6 socket's checksum.
    s.sendto(bytes([128, 0, 0, 0, ident >> 8, ident & 0xFF, 0, 1]), (address, 0))
    deadline = time.monotonic() + 3
    while True:
        s.settimeout(max(deadline - time.monotonic(), 0.01))
        reply = s.recv(2048)
        if reply[0] == 129 and reply[4:6] == bytes([ident >> 8, ident & 0xFF]):
            return "ok"
        if reply[0] == 1:
            return "unreachable"


def client(kind, address, port, options):
    if kind == "icmp":
        s = socket.socket(socket.AF_INET6, socket.SOCK_RAW, socket.IPPROTO_ICMPV6)
    else:
        kind_socket = socket.SOCK_STREAM if kind == "tcp" else socket.SOCK_DGRAM
        s = socket.socket(socket.AF_INET6, kind_socket)
    s.settimeout(3)
    if "--dev" in options:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, options["--dev"].encode())
    if "--tclass" in options:
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_TCLASS, int(options["--tclass"], 0))
    if "--mark" in options:
        s.setsockopt(socket.SOL_SOCKET, SO_MARK, int(options["--mark"], 0))
    if "--from" in options:
        s.bind((options["--from"], 0))
    try:
        if kind == "icmp":
            print(echo(s, address))
            return
        if kind == "udp":
            # Not connected: each datagram's route is looked up with its own
            # traffic class, as the kernel does only at a send.
            s.sendto(b"leak?", (address, port))
        else:
            s.connect((address, port))
        answer = s.recv(16)
        print("ok" if answer else "closed")
    except OSError as e:
        print(said(e))
    finally:
        s.close()


def flood(address, port, seconds, options):
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    if "--from" in options:
        s.bind((options["--from"], 0))
    sent = refused = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        try:
            s.sendto(b"leak?", (address, port))
            sent += 1
        except OSError:
            refused += 1
        time.sleep(0.001)
    s.close()
    print(sent, refused)


def main():
    if sys.argv[1:] == ["serve"]:
        serve()
        return
    if sys.argv[1] == "flood":
        rest = sys.argv[5:]
        flood(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), dict(zip(rest[::2], rest[1::2])))
        return
    kind, address = sys.argv[1], sys.argv[2]
    port = 0 if kind == "icmp" else int(sys.argv[3])
    rest = sys.argv[3:] if kind == "icmp" else sys.argv[4:]
    options = dict(zip(rest[::2], rest[1::2]))
    client(kind, address, port, options)


if __name__ == "__main__":
    main()
