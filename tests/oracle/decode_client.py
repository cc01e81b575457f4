#!/usr/bin/env python3
"""Reads client bytes as a ShadowsocksR server would and prints the payload.

    python3 tests/oracle/decode_client.py --method M --password P --protocol X \
        [--protocol-param Y] --obfs O [--obfs-param Z] [--hex] [FILE|-]

--layer chain (default): FILE holds wire bytes (protocol -> cipher -> obfuscation).
--layer protocol: FILE holds protocol frames (before the cipher); give --key and --iv.
--layer obfs: FILE holds obfuscation output of ciphertext; give --key (TLS tags).
The decoded payload goes to stdout (raw, or hex with --hex). Bytes the server
would answer at once (handshakes) go to --server-reply FILE when given.
With --hex each input line is one packet as the client sent it; the
obfuscation layer reads packet by packet, as a server reading a socket does
(random_head's head is the client's whole first packet). Raw input is one packet.
A refused frame prints the reason on stderr and exits with status 1.
"""
import argparse
import binascii
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ssr_oracle.chain import ServerChain  # noqa: E402
from ssr_oracle.ciphers import METHODS  # noqa: E402
from ssr_oracle.context import Env, OracleError, ServerInfo  # noqa: E402
from ssr_oracle.obfs import make_obfs  # noqa: E402
from ssr_oracle.primitives import evp_bytes_to_key  # noqa: E402
from ssr_oracle.protocol import make_protocol  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("file", nargs="?", default="-")
    ap.add_argument("--layer", choices=("chain", "protocol", "obfs"), default="chain")
    ap.add_argument("--method", default="none")
    ap.add_argument("--password", default="")
    ap.add_argument("--protocol", default="origin")
    ap.add_argument("--protocol-param", default="")
    ap.add_argument("--obfs", default="plain")
    ap.add_argument("--obfs-param", default="")
    ap.add_argument("--key", help="hex; default: derived from --password")
    ap.add_argument("--iv", default="", help="hex; the client's cipher IV (protocol layer)")
    ap.add_argument("--port", type=int, default=8388)
    ap.add_argument("--hex", action="store_true", help="input and output as hex text")
    ap.add_argument("--server-reply", help="file for bytes the server answers at once")
    args = ap.parse_args()

    raw = sys.stdin.buffer.read() if args.file == "-" else open(args.file, "rb").read()
    packets = [binascii.unhexlify(line) for line in raw.split()] if args.hex else [raw]
    raw = b"".join(packets)
    key = bytes.fromhex(args.key) if args.key else \
        evp_bytes_to_key(args.password.encode())[:METHODS.get(args.method.lower(), (32, 0))[0]]
    reply = b""
    try:
        if args.layer == "chain":
            chain = ServerChain(Env(), args.method, args.password, bytes(METHODS[args.method][1]),
                                args.protocol, args.protocol_param, args.obfs, args.obfs_param,
                                port=args.port)
            out = reply = b""
            for packet in packets:
                data, back = chain.feed(packet)
                out += data
                reply += back
        elif args.layer == "protocol":
            info = ServerInfo(port=args.port, iv=bytes.fromhex(args.iv), key=key)
            out = make_protocol(args.protocol, args.protocol_param, Env(), info,
                                server=True).server_post_decrypt(raw)
        else:
            info = ServerInfo(port=args.port, param=args.obfs_param, key=key)
            obfs = make_obfs(args.obfs, args.obfs_param, Env(), info)
            out = b"".join(obfs.server_decode(packet)[0] for packet in packets)
    except OracleError as e:
        print("refused: %s" % e, file=sys.stderr)
        return 1
    if args.server_reply:
        with open(args.server_reply, "wb") as f:
            f.write(reply)
    if args.hex:
        sys.stdout.write(out.hex() + "\n")
    else:
        sys.stdout.buffer.write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
