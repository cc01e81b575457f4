#!/usr/bin/env python3
"""A ShadowsocksR server built on the oracle: decodes the client's chain, reads
the address header, connects to the target and relays both ways.

    python3 tests/oracle/ssr_server.py --listen 127.0.0.1:PORT --method M --password P \
        --protocol X [--protocol-param Y] --obfs O [--obfs-param Z] [--tcp-mss N]

Prints "listening on PORT" once it accepts connections (port 0 picks a free one).
A client frame that fails a check closes that connection and is reported on stderr.
"""
import argparse
import asyncio
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ssr_oracle.chain import ServerChain, parse_address_header  # noqa: E402
from ssr_oracle.ciphers import METHODS  # noqa: E402
from ssr_oracle.context import Env, OracleError  # noqa: E402


def log(*args):
    print(*args, file=sys.stderr, flush=True)


class Connection:
    def __init__(self, args, reader, writer):
        self.args = args
        self.reader, self.writer = reader, writer
        iv = os.urandom(METHODS[args.method.lower()][1])
        self.chain = ServerChain(Env(), args.method, args.password, iv, args.protocol,
                                 args.protocol_param, args.obfs, args.obfs_param,
                                 port=args.port, tcp_mss=args.tcp_mss)
        self.target_writer = None

    async def run(self):
        peer = self.writer.get_extra_info("peername")
        pending = b""
        try:
            while True:
                data = await self.reader.read(65536)
                if not data:
                    break
                plain, reply = self.chain.feed(data)
                if reply:
                    self.writer.write(reply)
                    await self.writer.drain()
                if self.target_writer is None:
                    pending += plain
                    addr = parse_address_header(pending)
                    if addr is None:
                        continue
                    host, port, n = addr
                    tr, tw = await asyncio.open_connection(host, port)
                    self.target_writer = tw
                    asyncio.ensure_future(self.downstream(tr))
                    plain, pending = pending[n:], b""
                if plain:
                    self.target_writer.write(plain)
                    await self.target_writer.drain()
        except OracleError as e:
            log("refused frame from %s: %s" % (peer, e))
        except (ConnectionError, OSError) as e:
            log("connection %s: %s" % (peer, e))
        finally:
            if self.target_writer is not None:
                try:
                    self.target_writer.write_eof()
                except OSError:
                    self.target_writer.close()
            else:
                self.writer.close()

    async def downstream(self, target_reader):
        try:
            while True:
                data = await target_reader.read(65536)
                if not data:
                    break
                self.writer.write(self.chain.send(data))
                await self.writer.drain()
        except (ConnectionError, OSError) as e:
            log("target: %s" % e)
        finally:
            self.writer.close()
            if self.target_writer is not None:
                self.target_writer.close()


async def main_async(args):
    host, port = args.listen.rsplit(":", 1)

    async def handle(reader, writer):
        await Connection(args, reader, writer).run()

    server = await asyncio.start_server(handle, host, int(port))
    args.port = server.sockets[0].getsockname()[1]
    print("listening on %d" % args.port, flush=True)
    async with server:
        await server.serve_forever()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--listen", required=True, help="HOST:PORT (port 0 picks one)")
    ap.add_argument("--method", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--protocol", default="origin")
    ap.add_argument("--protocol-param", default="",
                    help="uid:key[,uid:key...] of the users the server knows")
    ap.add_argument("--obfs", default="plain")
    ap.add_argument("--obfs-param", default="")
    ap.add_argument("--tcp-mss", type=int, default=1460,
                    help="mss announced by auth_chain servers")
    args = ap.parse_args()
    if args.method.lower() not in METHODS:
        ap.error("unknown method %s" % args.method)
    try:
        asyncio.run(main_async(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
