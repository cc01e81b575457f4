#!/usr/bin/env python3
"""Writes the known-answer vectors of every plug-in and of a few whole chains.

    python3 tests/oracle/make_vectors.py OUTDIR

The file format and the scripted inputs are described in tests/oracle/README.md.
"""
import json
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from ssr_oracle.chain import ClientChain, ServerChain  # noqa: E402
from ssr_oracle.context import AuthData, Env, OracleError, ServerInfo  # noqa: E402
from ssr_oracle.obfs import make_obfs  # noqa: E402
from ssr_oracle.primitives import evp_bytes_to_key  # noqa: E402
from ssr_oracle.protocol import make_protocol, le16, le32  # noqa: E402
from ssr_oracle.rng import ScriptedRandom, XorShift128Plus  # noqa: E402

SIZES = [1, 400, 900, 1100, 1300, 1440, 1441, 2000, 2001]
# Sizes away from every threshold, fixed so the files never move.
RANDOM_SIZES = [37, 1777, 3000]
CLOCK = 1700000000
CLIENT_ID = 0x1234567B
CONNECTION_ID = 0x00345679
PASSWORD = "larkmoor-test"
KEY32 = evp_bytes_to_key(PASSWORD.encode())
IV16 = bytes(range(0x10, 0x20))
IPV4_HEADER = bytes([1, 127, 0, 0, 1, 0x1F, 0x90])
SERVER_SEED = b"server"


def payload(size, tag=b""):
    return ScriptedRandom(b"payload" + tag + str(size).encode()).random_bytes(size)


def make_env(seed, clock=CLOCK, client_id=CLIENT_ID, connection_id=CONNECTION_ID, xs=None):
    rng = ScriptedRandom(seed)
    return Env(rng=rng, clock=clock, xorshift=XorShift128Plus(*(xs or ())),
               auth=AuthData(rng, client_id, connection_id))


def env_inputs(env, seed):
    return {
        "seed": seed.hex(),
        "clock": env.now(),
        "client_id": env.auth.client_id,
        "connection_id": env.auth.connection_id,
        "xorshift": ["%016x" % env.xorshift.s0, "%016x" % env.xorshift.s1],
    }


def info_inputs(info):
    return {
        "host": info.host, "port": info.port, "param": info.param,
        "iv": info.iv.hex(), "key": info.key.hex(), "tcp_mss": info.tcp_mss,
        "head_len": info.head_len, "overhead": info.overhead, "buffer_size": info.buffer_size,
    }


class Recorder:
    """Runs client operations on one plug-in and records each with its result."""

    def __init__(self, env, plugin):
        self.env, self.plugin, self.steps = env, plugin, []

    def _after(self, step):
        step["rng_pos"] = self.env.rng.pos
        step["xorshift_after"] = ["%016x" % self.env.xorshift.s0, "%016x" % self.env.xorshift.s1]
        step["connection_id_after"] = self.env.auth.connection_id
        info = self.plugin.info
        step["tcp_mss_after"] = info.tcp_mss
        self.steps.append(step)

    def encode(self, op, data):
        out = getattr(self.plugin, op)(data)
        self._after({"op": op, "in": data.hex(), "ok": True, "out": out.hex()})
        return out

    def decode(self, op, data):
        try:
            res = getattr(self.plugin, op)(data)
        except OracleError:
            res = (False, b"", False)
        if not isinstance(res, tuple):
            res = (True, res, False)
        ok, out, send_back = res
        self._after({"op": op, "in": data.hex(), "ok": ok, "out": out.hex(),
                     "send_back": send_back})
        return res


def protocol_decode_call(proto):
    def call(data):
        try:
            return True, proto.client_post_decrypt(data), False
        except OracleError:
            return False, b"", False
    return call


# ----------------------------------------------------------------------------- protocols

def protocol_case(name, param, case, seed, steps_fn, info_kw=None, env_kw=None):
    env = make_env(seed, **(env_kw or {}))
    info = ServerInfo(host="198.51.100.7", port=8388, param="", iv=IV16,
                      key=KEY32[:32], head_len=7, **(info_kw or {}))
    proto = make_protocol(name, param, env, info)
    if "overhead" not in (info_kw or {}):
        info.overhead = proto.overhead
    if hasattr(proto, "set_server_info"):
        proto.set_server_info(info)
    inputs = {"name": case, "protocol": name, "protocol_param": param}
    inputs.update(env_inputs(env, seed))
    inputs["server_info"] = info_inputs(info)
    senv = make_env(SERVER_SEED + seed, clock=CLOCK + 1)
    sinfo = ServerInfo(host="", port=8388, iv=IV16, key=KEY32[:32], overhead=info.overhead)
    server = make_protocol(name, param, senv, sinfo, server=True)
    inputs["rng_pos_after_construction"] = env.rng.pos
    rec = Recorder(env, proto)
    expect = steps_fn(rec, proto, server) or {}
    inputs["steps"] = rec.steps
    inputs.update(expect)
    return inputs


def sized_steps(size):
    def run(rec, proto, server):
        sent = IPV4_HEADER + payload(size)
        got = b""
        for chunk in (IPV4_HEADER, payload(size)):
            got += server.server_post_decrypt(rec.encode("client_pre_encrypt", chunk))
        assert got == sent, "server read back differs"
        frames = server.server_pre_encrypt(payload(size, b"s"))
        ok, out, _ = rec.decode("client_post_decrypt", frames)
        assert ok and out == payload(size, b"s")
        # once more after the server's first packet (auth_chain: new unit)
        got = server.server_post_decrypt(rec.encode("client_pre_encrypt", payload(size, b"c")))
        assert got == payload(size, b"c")
    return run


def first_payload_steps(size):
    def run(rec, proto, server):
        data = IPV4_HEADER + payload(size)
        got = server.server_post_decrypt(rec.encode("client_pre_encrypt", data))
        assert got == data
    return run


def protocol_cases(name, param, full=True):
    cases = []
    sizes = SIZES + RANDOM_SIZES if full and name != "origin" else [1, 1441, 3000]
    for size in sizes:
        cases.append(protocol_case(name, param, "sizes_%d" % size,
                                   b"%s-size-%d" % (name.encode(), size), sized_steps(size)))
    for size in (393, 1193, 2993):
        cases.append(protocol_case(name, param, "first_payload_%d" % (size + 7),
                                   b"%s-first-%d" % (name.encode(), size),
                                   first_payload_steps(size)))
    if name != "origin":
        # a connection id above 0xFF000000 draws a new client id first
        cases.append(protocol_case(name, param, "new_client_id",
                                   b"%s-newid" % name.encode(), first_payload_steps(20),
                                   env_kw={"connection_id": 0xFF000001}))
    return cases


def hostile_packet_aes128(proto, length, pad_field, body=b""):
    """A server packet with right MACs whose padding field is pad_field."""
    key = proto.user_key + le32(proto.recv_id)
    head = le16(length)
    pkt = head + proto.mac(key, head)[:2] + pad_field
    pkt += body.ljust(length - 4 - len(pkt), b"\0")
    return pkt + proto.mac(key, pkt)[:4]


def hostile_packet_sha1(length, pad_field):
    import zlib
    head = struct.pack(">H", length)
    pkt = head + le16(zlib.crc32(head)) + pad_field
    pkt = pkt.ljust(length - 4, b"\0")
    return pkt + le32(zlib.adler32(pkt))


def hostile_cases(name, param):
    cases = []
    seed = b"%s-hostile" % name.encode()
    if name in ("auth_aes128_md5", "auth_aes128_sha1", "auth_sha1_v4"):
        def run(rec, proto, server):
            server.server_post_decrypt(rec.encode("client_pre_encrypt", IPV4_HEADER))
            if name == "auth_sha1_v4":
                mk = hostile_packet_sha1
                big = lambda v: b"\xff" + struct.pack(">H", v)  # noqa: E731
            else:
                mk = lambda ln, pf: hostile_packet_aes128(proto, ln, pf)  # noqa: E731
                big = lambda v: b"\xff" + struct.pack("<H", v)  # noqa: E731
            # padding exactly up to the check bytes: accepted, empty payload
            rec.decode("client_post_decrypt", mk(40, big(32)))
            # one byte more than the packet holds: refused
            rec.decode("client_post_decrypt", mk(40, big(33)))
            # oversized padding length field
            rec.decode("client_post_decrypt", mk(20, big(0x1000)))
            # a length of 8192 is refused before anything else
            rec.decode("client_post_decrypt", mk(8192, bytes([1]))[:16])
            return {"expect": ["ok empty", "refused", "refused", "refused"]}
        cases.append(protocol_case(name, param, "hostile_padding", seed, run))
    if name in ("auth_chain_a", "auth_chain_b"):
        for mss, note in ((100, "out of range: unit stays 1448"), (600, "taken: unit 596"),
                          (1501, "out of range: unit stays 1448")):
            def run(rec, proto, server, mss=mss, note=note):
                server.server_post_decrypt(rec.encode("client_pre_encrypt", IPV4_HEADER))
                server.server_mss = mss
                ok, out, _ = rec.decode("client_post_decrypt", server.server_pre_encrypt(b"hello"))
                assert ok and out == b"hello"
                big = payload(3000, b"mss")
                got = server.server_post_decrypt(rec.encode("client_pre_encrypt", big))
                assert got == big
                return {"expect": note}
            cases.append(protocol_case(name, param, "server_tcp_mss_%d" % mss,
                                       seed + b"%d" % mss, run))

        def run_len(rec, proto, server):
            server.server_post_decrypt(rec.encode("client_pre_encrypt", IPV4_HEADER))
            rec.decode("client_post_decrypt", server.server_pre_encrypt(b"hi"))
            # d + r = 4095 (r is 0 above 1440): accepted
            server.server_mss = 4095 + server.info.overhead
            rec.decode("client_post_decrypt", server.server_pre_encrypt(payload(4095)))
            # d + r = 4096: refused (the packet is complete and its MAC right)
            server.server_mss = 4096 + server.info.overhead
            rec.decode("client_post_decrypt", server.server_pre_encrypt(payload(4096)))
            return {"expect": ["ok", "ok 4095 bytes", "refused"]}
        cases.append(protocol_case(name, param, "length_plus_padding_limit", seed + b"len", run_len))

        def run_short(rec, proto, server):
            server.server_post_decrypt(rec.encode("client_pre_encrypt", IPV4_HEADER))
            # first server packet carrying a single byte: no room for the mss
            server._srv_sent_mss = True
            rec.decode("client_post_decrypt", server.server_pre_encrypt(b"\x05"))
            return {"expect": ["refused"]}
        cases.append(protocol_case(name, param, "first_server_packet_short", seed + b"short",
                                   run_short))
    return cases


def udp_cases(name, param):
    if name not in ("auth_aes128_md5", "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"):
        return []
    cases = []
    for size in (1, 100, 1400):
        def run(rec, proto, server, size=size):
            dgram = IPV4_HEADER + payload(size, b"udp")
            out = rec.encode("client_udp_pre_encrypt", dgram)
            assert server.server_udp_post_decrypt(out) == dgram
            reply = server.server_udp_pre_encrypt(payload(size, b"udpr"))
            ok, got, _ = rec.decode("client_udp_post_decrypt", reply)
            assert ok and got == payload(size, b"udpr")
            bad = bytearray(reply)
            bad[-1] ^= 1
            rec.decode("client_udp_post_decrypt", bytes(bad))
            rec.decode("client_udp_post_decrypt", reply[:8] if name.startswith("auth_chain")
                       else reply[:4])
            return {"expect": ["sent", "ok", "refused", "refused"]}
        cases.append(protocol_case(name, param, "udp_%d" % size,
                                   b"%s-udp-%d" % (name.encode(), size), run))
    return cases


PROTOCOL_PARAMS = {
    "origin": [""],
    "auth_sha1_v4": [""],
    "auth_aes128_md5": ["", "1234:secret-key"],
    "auth_aes128_sha1": ["", "1234:secret-key"],
    "auth_chain_a": ["", "77:user-key-text"],
    "auth_chain_b": ["", "77:user-key-text"],
}


# ----------------------------------------------------------------------------- obfuscations

def obfs_case(name, case, seed, info_kw, run):
    env = make_env(seed)
    kw = {"host": "node.example.org", "port": 8388, "param": "", "iv": IV16, "key": KEY32[:32],
          "head_len": 30}
    kw.update(info_kw)
    info = ServerInfo(**kw)
    obfs = make_obfs(name, info.param, env, info)
    senv = make_env(SERVER_SEED + seed, clock=CLOCK + 1)
    sinfo = ServerInfo(host="", port=info.port, param=info.param, key=info.key)
    server = make_obfs(name, info.param, senv, sinfo)
    inputs = {"name": case, "obfs": name}
    inputs.update(env_inputs(env, seed))
    inputs["server_info"] = info_inputs(info)
    inputs["rng_pos_after_construction"] = env.rng.pos
    rec = Recorder(env, obfs)
    expect = run(rec, obfs, server) or {}
    inputs["steps"] = rec.steps
    inputs.update(expect)
    return inputs


def obfs_exchange(rec, server, sizes, reply_sizes):
    """Client sends sizes, the server answers; send-backs are honoured."""
    sent = got = b""
    back = b""
    want = b""
    for i, size in enumerate(sizes):
        data = payload(size, b"o%d" % i)
        sent += data
        plain, reply = server.server_decode(rec.encode("client_encode", data))
        got += plain
        if reply:
            ok, out, sb = rec.decode("client_decode", server.server_encode(b""))
            assert ok
            if sb:
                got += server.server_decode(rec.encode("client_encode", b""))[0]
    for size in reply_sizes:
        data = payload(size, b"r")
        want += data
        ok, out, sb = rec.decode("client_decode", server.server_encode(data))
        assert ok
        back += out
        if sb:
            got += server.server_decode(rec.encode("client_encode", b""))[0]
    assert got == sent, "server read back differs"
    assert back == want, "client read back differs"


def obfs_cases(name):
    cases = []
    sizes = [1, 2001] if name == "plain" else SIZES + RANDOM_SIZES
    for size in sizes:
        cases.append(obfs_case(name, "sizes_%d" % size, b"%s-size-%d" % (name.encode(), size), {},
                               lambda rec, o, s, size=size:
                               obfs_exchange(rec, s, [size, size], [size])))
    if name in ("http_simple", "http_post"):
        params = [("port_80", {"port": 80}), ("two_hosts", {"param": "a.example.com,b.example.com"}),
                  ("custom_header", {"param": "cdn.example.com#X-Header: 1\\nX-Other: 2"}),
                  ("leading_hash", {"param": "#only"}),
                  ("no_host", {"host": "", "param": ""}),
                  ("short_head", {"head_len": 7})]
        for case, kw in params:
            cases.append(obfs_case(name, case, b"%s-%s" % (name.encode(), case.encode()), kw,
                                   lambda rec, o, s: obfs_exchange(rec, s, [3, 100], [10])))

        def split(rec, o, s):
            rec.encode("client_encode", payload(50))
            resp = b"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nBODY"
            rec.decode("client_decode", resp[:-6])
            rec.decode("client_decode", resp[-6:])
            return {"expect": ["ok empty (header end not yet seen)", "ok BODY"]}
        cases.append(obfs_case(name, "header_end_split", b"%s-split" % name.encode(), {}, split))

        def overlong(rec, o, s):
            rec.encode("client_encode", payload(50))
            rec.decode("client_decode", b"X" * 5000)
            rec.decode("client_decode", b"X" * 5000)
            return {"expect": ["ok empty", "refused (more than 8192 bytes without a header end)"]}
        cases.append(obfs_case(name, "header_cap", b"%s-cap" % name.encode(), {}, overlong))
    if name.startswith("tls1.2"):
        for case, kw in (("ip_host", {"host": "203.0.113.9"}),
                         ("two_names", {"param": "a.example.com, b.example.com"}),
                         ("digit_name", {"param": "host1"})):
            cases.append(obfs_case(name, case, b"%s-%s" % (name.encode(), case.encode()), kw,
                                   lambda rec, o, s: obfs_exchange(rec, s, [30, 700], [40])))

        def short_reply(rec, o, s):
            rec.encode("client_encode", payload(30))
            s.server_decode(bytes.fromhex(rec.steps[-1]["out"]))
            reply = s.server_encode(b"")
            rec.decode("client_decode", reply[:75])
            rec.decode("client_decode", reply[75:])
            return {"expect": ["ok, only buffered", "ok, verified, send-back"]}
        cases.append(obfs_case(name, "reply_75_bytes", b"%s-75" % name.encode(), {}, short_reply))

        def bad_tag(rec, o, s):
            rec.encode("client_encode", payload(30))
            s.server_decode(bytes.fromhex(rec.steps[-1]["out"]))
            reply = bytearray(s.server_encode(b""))
            reply[40] ^= 0x01
            rec.decode("client_decode", bytes(reply))
            rec.decode("client_decode", b"\x17\x03\x03\x00\x01A")
            return {"expect": ["refused", "refused (nothing kept after a failed verification)"]}
        cases.append(obfs_case(name, "reply_bad_tag", b"%s-bad" % name.encode(), {}, bad_tag))

        def bad_record(rec, o, s):
            obfs_exchange(rec, s, [30], [10])
            rec.decode("client_decode", b"\x15\x03\x03\x00\x02AB")
            return {"expect": "last step refused: record type 0x15 in data mode"}
        cases.append(obfs_case(name, "data_record_type", b"%s-type" % name.encode(), {}, bad_record))
    if name == "random_head":
        def any_first(rec, o, s):
            rec.encode("client_encode", payload(40))
            rec.encode("client_encode", payload(60))
            rec.decode("client_decode", payload(2000, b"junk"))
            rec.encode("client_encode", b"")
            rec.decode("client_decode", b"later")
            return {"expect": ["head", "held (empty)", "dropped, send-back", "held bytes flushed",
                               "pass-through"]}
        cases.append(obfs_case(name, "first_chunk_dropped", b"rh-first", {}, any_first))
    return cases


# ----------------------------------------------------------------------------- chains

CHAINS = [
    ("aes-256-cfb", "origin", "", "plain", ""),
    ("aes-256-cfb", "auth_chain_a", "", "tls1.2_ticket_auth", ""),
    ("chacha20-ietf", "auth_chain_b", "", "http_post", ""),
    ("aes-128-ctr", "auth_aes128_md5", "", "http_simple", ""),
    ("rc4-md5", "auth_aes128_sha1", "", "tls1.2_ticket_fastauth", ""),
    ("salsa20", "auth_sha1_v4", "", "random_head", ""),
    ("chacha20", "auth_chain_a", "9:chain-key", "http_simple", "cdn.example.com"),
    ("camellia-256-cfb", "auth_aes128_md5", "5:k", "tls1.2_ticket_auth", "www.example.net"),
    ("rc4-md5-6", "auth_chain_b", "", "random_head", ""),
]


def chain_case(method, proto, pparam, obfs, oparam):
    from ssr_oracle.ciphers import METHODS
    seed = b"chain-%s-%s-%s" % (method.encode(), proto.encode(), obfs.encode())
    env = make_env(seed)
    iv_len = METHODS[method][1]
    civ = IV16[:iv_len] if iv_len <= 16 else bytes(iv_len)
    siv = bytes(range(0xA0, 0xA0 + iv_len))
    client = ClientChain(env, method, PASSWORD, civ, proto, pparam, obfs, oparam,
                         host="node.example.org", port=8388)
    server = ServerChain(make_env(SERVER_SEED + seed, clock=CLOCK + 1), method, PASSWORD, siv,
                         proto, pparam, obfs, oparam, port=8388)
    steps = []
    got = []

    def send(plain):
        wire = client.send(plain)
        steps.append({"op": "send", "plain": plain.hex(), "wire": wire.hex(),
                      "rng_pos": env.rng.pos})
        data, reply = server.feed(wire)
        got.append(data)
        if reply:
            recv(reply)

    def recv(wire):
        ok, plain, sb = client.recv(wire)
        steps.append({"op": "recv", "wire": wire.hex(), "ok": ok, "plain": plain.hex(),
                      "send_back": sb, "rng_pos": env.rng.pos})
        if sb:
            send(b"")
        return plain

    client.set_head_len(IPV4_HEADER)
    send(IPV4_HEADER)
    sent = IPV4_HEADER
    for size in (400, 1441, 3000):
        data = payload(size, b"chain")
        sent += data
        send(data)
    back = b""
    for size in (1, 2001, 5000):
        back += recv(server.send(payload(size, b"down")))
    data = payload(1300, b"after")
    sent += data
    send(data)
    assert b"".join(got) == sent, "chain server read back differs"
    assert back == b"".join(payload(s, b"down") for s in (1, 2001, 5000))
    inputs = {"name": "%s+%s+%s" % (proto, obfs, method), "method": method, "password": PASSWORD,
              "key": client.cipher.key.hex(), "iv": civ.hex(), "server_iv": siv.hex(),
              "protocol": proto, "protocol_param": pparam, "obfs": obfs, "obfs_param": oparam,
              "host": "node.example.org", "port": 8388, "address_header": IPV4_HEADER.hex()}
    inputs.update(env_inputs(make_env(seed), seed))
    inputs["steps"] = steps
    return inputs


# ----------------------------------------------------------------------------- ciphers

def cipher_vectors():
    from ssr_oracle.ciphers import METHODS, StreamCipher
    out = []
    for method in sorted(METHODS):
        iv_len = METHODS[method][1]
        iv = bytes(range(1, iv_len + 1))
        c = StreamCipher(method, PASSWORD, iv)
        parts = [payload(10, b"ci"), payload(100, b"cj"), payload(1000, b"ck")]
        wire = [c.encrypt(p).hex() for p in parts]
        out.append({"method": method, "password": PASSWORD, "key": c.key.hex(), "iv": iv.hex(),
                    "plain": [p.hex() for p in parts], "encrypt_calls": wire})
    return out


def write(outdir, name, obj):
    path = os.path.join(outdir, name)
    with open(path, "w") as f:
        json.dump(obj, f, indent=1, sort_keys=True)
        f.write("\n")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_vectors.py OUTDIR")
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    for name, params in PROTOCOL_PARAMS.items():
        cases = []
        for param in params:
            # the user-parameter form gets every size, the other form a few
            cases += protocol_cases(name, param, full=param == params[-1])
        cases += hostile_cases(name, params[-1])
        cases += udp_cases(name, params[-1])
        write(outdir, "protocol_%s.json" % name, {"kind": "protocol", "plugin": name,
                                                   "cases": cases})
    for name in ("plain", "http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                 "tls1.2_ticket_fastauth"):
        write(outdir, "obfs_%s.json" % name, {"kind": "obfs", "plugin": name,
                                              "cases": obfs_cases(name)})
    write(outdir, "chains.json", {"kind": "chain", "cases": [chain_case(*c) for c in CHAINS]})
    write(outdir, "ciphers.json", {"kind": "cipher", "cases": cipher_vectors()})


if __name__ == "__main__":
    main()
