#!/usr/bin/env python3
# A UDP fixture for the namespace scripts whose replies are larger than the
# requests: the server answers a datagram holding a number N with N bytes;
# the client asks for each size in turn, waiting WAIT seconds for each
# answer, and prints the size of every answer that came.
#   udp_sizes.py serve ADDRESS PORT
#   udp_sizes.py ask ADDRESS PORT WAIT SIZE...
import socket
import sys

mode, address, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
if mode == "serve":
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(100)
        s.sendto(b"x" * int(data), peer)
wait = float(sys.argv[4])
s.settimeout(wait)
for size in sys.argv[5:]:
    s.sendto(size.encode(), (address, port))
    try:
        print(len(s.recv(65536)), flush=True)
    except socket.timeout:
        pass
