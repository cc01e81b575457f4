"""Anchor tests of the oracle: standard vectors, the worked examples of the
plug-in descriptions, round trips of every plug-in, and the committed vectors."""
import ctypes
import ctypes.util
import filecmp
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from ssr_oracle import primitives as P  # noqa: E402
from ssr_oracle.chain import ClientChain, ServerChain  # noqa: E402
from ssr_oracle.ciphers import METHODS, StreamCipher  # noqa: E402
from ssr_oracle.context import AuthData, Env, OracleError, ServerInfo, address_header_length  # noqa: E402
from ssr_oracle.obfs import make_obfs  # noqa: E402
from ssr_oracle.protocol import make_protocol  # noqa: E402
from ssr_oracle.rng import ScriptedRandom, XorShift128Plus  # noqa: E402
from ssr_oracle.salsa20 import Salsa20  # noqa: E402

FIXTURES = os.path.join(HERE, "..", "fixtures", "plugins")
KEY = P.evp_bytes_to_key(b"pw")


def h(s):
    return bytes.fromhex(s.replace(" ", ""))


def env(seed=b"t", **kw):
    rng = ScriptedRandom(seed)
    return Env(rng=rng, clock=1700000000, auth=AuthData(rng, 0x1234567B, 0x00345679), **kw)


def libsodium():
    name = ctypes.util.find_library("sodium")
    try:
        return ctypes.CDLL(name or "libsodium.so.23")
    except OSError:
        return None


class StandardVectors(unittest.TestCase):
    def test_digests_and_checksums(self):
        cases = [
            (P.aes_encrypt_block(h("000102030405060708090a0b0c0d0e0f"),
                                 h("00112233445566778899aabbccddeeff")),
             "69c4e0d86a7b0430d8cdb78070b4c55a"),                     # FIPS-197 C.1
            (P.hmac_md5(b"\x0b" * 16, b"Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"),
            (P.hmac_md5(b"Jefe", b"what do ya want for nothing?"),
             "750c783e6ab0b503eaa86e310a5db738"),                       # RFC 2202
            (P.hmac_sha1(b"\x0b" * 20, b"Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"),
            (P.hmac_sha1(b"Jefe", b"what do ya want for nothing?"),
             "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"),
            (P.evp_bytes_to_key(b"")[:16], "d41d8cd98f00b204e9800998ecf8427e"),
        ]
        for got, want in cases:
            self.assertEqual(got.hex(), want)
        self.assertEqual(P.crc32(b"abc"), 0x352441C2)
        self.assertEqual(P.adler32(b"abc"), 0x024D0127)
        self.assertEqual(P.adler32(bytes(range(256)) * 100), P.adler32(bytes(range(256)) * 100))

    def test_rc4_rfc6229(self):
        want = h("b2396305f03dc027ccc3524a0a1118a8 6982944f18fc82d589c403a47a0d0919")
        self.assertEqual(P.rc4_pure(h("0102030405"), bytes(32)), want)
        r = P.RC4(h("0102030405"))
        self.assertEqual(r.update(bytes(5)) + r.update(bytes(27)), want)

    def test_block_modes_sp800_38a(self):
        key = h("2b7e151628aed2a6abf7158809cf4f3c")
        pt = h("6bc1bee22e409f96e93d7e117393172a")
        from ssr_oracle.ciphers import _stream
        self.assertEqual(_stream("aes-128-cfb", key, bytes(range(16)), True).update(pt).hex(),
                         "3b3fd92eb72dad20333449f8e83cfb4a")
        self.assertEqual(_stream("aes-128-ctr", key, h("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"),
                                 True).update(pt).hex(), "874d6191b620e3261bef6864990db6ce")

    def test_salsa20(self):
        # ECRYPT set 1, vector 0 (256-bit key)
        self.assertEqual(Salsa20(b"\x80" + bytes(31), bytes(8)).update(bytes(64)).hex(),
                         "e3be8fdd8beca2e3ea8ef9475b29a6e7003951e1097a5c38d23b7a5fad9f6844"
                         "b22c97559e2723c7cbbd3fe4fc8d9a0744652a83e72a9c461876af4d7ef1a117")

    def test_salsa20_batched_blocks_match_single_blocks(self):
        # the lane-parallel path must agree with the plain block function, also
        # where the 64-bit block counter carries into its high word
        from ssr_oracle.salsa20 import _block, _blocks
        kw, nw = tuple(range(1, 9)), (0xDEADBEEF, 7)
        start = (1 << 32) - 3
        self.assertEqual(_blocks(kw, nw, start, 9),
                         b"".join(_block(kw, nw, start + i) for i in range(9)))

    def test_stream_ciphers_against_libsodium(self):
        so = libsodium()
        if so is None:
            self.skipTest("libsodium not found")
        key, n = bytes(range(32)), 1000
        for method, fn, iv_len in (("salsa20", so.crypto_stream_salsa20, 8),
                                   ("chacha20", so.crypto_stream_chacha20, 8),
                                   ("chacha20-ietf", so.crypto_stream_chacha20_ietf, 12)):
            iv = bytes(range(100, 100 + iv_len))
            out = ctypes.create_string_buffer(n)
            fn(out, ctypes.c_ulonglong(n), iv, key)
            from ssr_oracle.ciphers import _stream
            s = _stream(method, key, iv, True)
            got = s.update(bytes(10)) + s.update(bytes(60)) + s.update(bytes(n - 70))
            self.assertEqual(got, out.raw, method)

    def test_xorshift_first_values(self):
        x = XorShift128Plus()
        self.assertEqual([x.next() for _ in range(3)],
                         [0x00080005EFFFF7BF, 0x007FFFC9027F80FB, 0x028000C911FF913B])


class CipherContract(unittest.TestCase):
    def test_iv_once_and_split_calls(self):
        for method, (key_len, iv_len) in METHODS.items():
            iv = bytes(range(iv_len))
            a, b = StreamCipher(method, "pw", iv), StreamCipher(method, "pw", iv)
            data = bytes(range(256)) * 3
            one = a.encrypt(data)
            split = b.encrypt(data[:10]) + b.encrypt(data[10:70]) + b.encrypt(data[70:])
            self.assertEqual(one, split, method)
            self.assertEqual(one[:iv_len], iv)
            self.assertEqual(len(a.key), key_len)
            rx = StreamCipher(method, "pw", bytes(iv_len))
            self.assertEqual(rx.decrypt(one[:3]) + rx.decrypt(one[3:]), data, method)


class ScriptedSource(unittest.TestCase):
    def test_stream_definition_and_draws(self):
        import hashlib
        s = ScriptedRandom(b"seed")
        blocks = hashlib.sha256(b"seed" + bytes(4)).digest() + \
            hashlib.sha256(b"seed" + b"\x01\0\0\0").digest()
        self.assertEqual(s.random_bytes(30), blocks[:30])
        self.assertEqual(s.random_int(12), struct.unpack("<I", blocks[30:34])[0] % 13)
        self.assertEqual(s.c_rand(), struct.unpack("<I", blocks[34:38])[0] & 0x7FFFFFFF)
        self.assertEqual(s.pos, 38)


class SharedAuthData(unittest.TestCase):
    def test_client_and_connection_ids(self):
        class Fixed:
            def random_bytes(self, n):
                return struct.pack("<I", 0x1234567B)
        a = AuthData(Fixed())
        self.assertEqual((a.client_id, a.connection_id), (0x1234567B, 0x00345679))
        for conn, renews in ((0xFF000001, True), (0xFF000000, False)):
            a.client_id, a.connection_id = 7, conn
            a.check_connection_id()
            self.assertEqual(a.client_id == 0x1234567B, renews)

    def test_head_size(self):
        for data, want in ((b"\x01", 30), (b"\x01\0", 7), (b"\x04\0", 19), (b"\x03\xc8", 204),
                           (b"\x13\x05", 9), (b"\x05\0", 30)):
            self.assertEqual(address_header_length(data), want, data)


class HttpSimpleExamples(unittest.TestCase):
    def request(self, name="http_simple", **kw):
        args = {"host": "node.example.org", "port": 8388, "iv": b"", "key": KEY, "head_len": 3}
        args.update(kw)
        info = ServerInfo(**args)
        o = make_obfs(name, info.param, env(), info)
        return o, o.client_encode(b"\x01\xab\xff" + b"rest")

    def test_request_line_and_host(self):
        o, out = self.request()
        self.assertTrue(out.startswith(b"GET /%01%ab%ff HTTP/1.1\r\nHost: node.example.org:8388\r\n"))
        self.assertTrue(out.endswith(b"\r\n\r\nrest"))
        self.assertIn(b"Host: node.example.org\r\n", self.request(port=80)[1])
        self.assertTrue(self.request("http_post")[1].startswith(b"POST /"))
        self.assertIn(b"Content-Type: multipart/form-data; boundary=", self.request("http_post")[1])

    def test_parameter_forms(self):
        _, out = self.request(param="h.example#X-Header: 1\\nX-Other: 2")
        self.assertIn(b"Host: h.example:8388\r\nX-Header: 1\r\nX-Other: 2\r\n\r\nrest", out)
        self.assertNotIn(b"User-Agent", out)
        _, out = self.request(param="#only")
        self.assertIn(b"Host: #only:8388\r\n", out)
        seen = set()
        for seed in range(20):
            info = ServerInfo(host="x", port=8388, param="a.example, b.example", head_len=3)
            out = make_obfs("http_simple", info.param, env(b"%d" % seed), info).client_encode(b"abc")
            seen.add(out.split(b"\r\n")[1])
        self.assertEqual(seen, {b"Host: a.example:8388", b"Host: b.example:8388"})

    def test_short_first_payload_all_in_path(self):
        o, out = self.request(head_len=30)
        self.assertTrue(out.startswith(b"GET /%01%ab%ff%72%65%73%74 HTTP/1.1"))
        self.assertTrue(out.endswith(b"\r\n\r\n"))

    def test_response_header_split_and_capped(self):
        o, _ = self.request()
        self.assertEqual(o.client_decode(b"HTTP/1.1 200 OK\r\n\r"), (True, b"", False))
        self.assertEqual(o.client_decode(b"\ndata"), (True, b"data", False))
        o, _ = self.request()
        self.assertEqual(o.client_decode(b"x" * 8000)[0], True)
        self.assertEqual(o.client_decode(b"x" * 500)[0], False)


class RandomHeadExamples(unittest.TestCase):
    def test_head_crc_and_hold_back(self):
        lengths = set()
        for seed in range(60):
            info = ServerInfo(key=KEY)
            o = make_obfs("random_head", "", env(b"%d" % seed), info)
            head = o.client_encode(b"first")
            lengths.add(len(head))
            self.assertTrue(8 <= len(head) <= 103)
            self.assertEqual(struct.unpack("<I", head[-4:])[0], 0xFFFFFFFF - P.crc32(head[:-4]))
            self.assertEqual(o.client_encode(b"second"), b"")
            self.assertEqual(o.client_decode(b"anything at all"), (True, b"", True))
            self.assertEqual(o.client_encode(b""), b"firstsecond")
            self.assertEqual(o.client_decode(b"later"), (True, b"later", False))
        self.assertGreater(len(lengths), 20)

    def test_server_takes_the_first_packet_as_the_head(self):
        # Heads for which a one-byte shorter prefix also carries a valid CRC
        # (the stored value's top byte is 0): a scanning server cuts them short.
        ambiguous = 0
        for seed in range(3000):
            head = make_obfs("random_head", "", env(b"h%d" % seed), ServerInfo(key=KEY)).client_encode(b"x")
            if struct.unpack("<I", head[-5:-1])[0] != 0xFFFFFFFF - P.crc32(head[:-5]):
                continue
            ambiguous += 1
            srv = make_obfs("random_head", "", env(), ServerInfo(key=KEY))
            self.assertEqual(srv.server_decode(head), (b"", True))
            self.assertEqual(srv.server_decode(b"payload"), (b"payload", False))
        self.assertGreater(ambiguous, 0)
        srv = make_obfs("random_head", "", env(), ServerInfo(key=KEY))
        with self.assertRaises(OracleError):
            srv.server_decode(bytes(20))


class TlsExamples(unittest.TestCase):
    def make(self, name="tls1.2_ticket_auth", **kw):
        args = {"host": "", "port": 443, "key": KEY}
        args.update(kw)
        info = ServerInfo(**args)
        e = env()
        return make_obfs(name, info.param, e, info), e

    def test_client_hello_layout(self):
        for host in ("", "203.0.113.9", "name9"):
            o, e = self.make(host=host)
            hello = o.client_encode(b"data")
            t = len(hello) - 297
            self.assertTrue(64 <= t <= 259)
            self.assertEqual(hello[:3], b"\x16\x03\x01")
            self.assertEqual(struct.unpack(">H", hello[3:5])[0], len(hello) - 5)
            self.assertEqual(hello[33:43], o.tag(hello[11:33]))
            self.assertEqual(hello[44:76], o.client_id)
            self.assertIn(h("000000050003000000"), hello)
        o, _ = self.make(host="server.example")
        hello = o.client_encode(b"data")
        self.assertTrue(64 <= len(hello) - 297 - len(b"server.example") <= 259)
        self.assertIn(b"\x00\x0eserver.example\x00\x17\x00\x00", hello)

    def handshake(self, name):
        o, e = self.make(name)
        srv, _ = make_obfs(name, "", env(b"s"), ServerInfo(key=KEY)), None
        hello = o.client_encode(b"a" * 10)
        _, send_back = srv.server_decode(hello)
        self.assertTrue(send_back)
        return o, srv, srv.server_encode(b"")

    def test_auth_waits_fastauth_does_not(self):
        o, srv, reply = self.handshake("tls1.2_ticket_auth")
        self.assertEqual(o.client_encode(b"b" * 10), b"")
        self.assertEqual(o.client_decode(reply[:75]), (True, b"", False))
        self.assertEqual(o.client_decode(reply[75:]), (True, b"", True))
        out = o.client_encode(b"")
        self.assertEqual(len(out), 43 + 15 + 15)
        self.assertEqual(srv.server_decode(out), (b"a" * 10 + b"b" * 10, False))
        o, srv, reply = self.handshake("tls1.2_ticket_fastauth")
        out = o.client_encode(b"b" * 10)
        self.assertEqual(len(out), 43 + 15 + 15)

    def test_data_mode_record_sizes(self):
        o, srv, reply = self.handshake("tls1.2_ticket_auth")
        o.client_decode(reply)
        o.client_encode(b"")
        out = o.client_encode(bytes(20000))
        sizes = []
        while out:
            size = struct.unpack(">H", out[3:5])[0]
            sizes.append(size)
            out = out[5 + size:]
        self.assertEqual(sum(sizes), 20000)
        # record 1 carried the queued data before data mode
        first = sizes[:4]
        self.assertTrue(all(64 <= s <= 575 for s in first), sizes)
        self.assertTrue(all(100 <= s <= 4195 for s in sizes[4:-1]), sizes)
        self.assertLessEqual(sizes[-1], 4195)
        self.assertEqual(len(o.client_encode(bytes(256))), 261)

    def test_failed_verification(self):
        o, srv, reply = self.handshake("tls1.2_ticket_auth")
        bad = bytearray(reply)
        bad[-1] ^= 1
        self.assertEqual(o.client_decode(bytes(bad))[0], False)
        self.assertEqual(o.client_decode(b"more")[0], False)
        self.assertEqual(o.recv_buffer, b"")


class ProtocolExamples(unittest.TestCase):
    def make(self, name, param="", **kw):
        args = {"host": "h", "port": 1, "iv": bytes(16), "key": KEY, "head_len": 7}
        args.update(kw)
        info = ServerInfo(**args)
        p = make_protocol(name, param, env(), info)
        info.overhead = p.overhead
        if hasattr(p, "set_server_info"):
            p.set_server_info(info)
        return p

    def server_for(self, client, param=""):
        info = ServerInfo(iv=client.info.iv, key=client.info.key, overhead=client.info.overhead)
        return make_protocol(client.name, param, env(b"srv"), info, server=True)

    def test_auth_sha1_v4_first_packet(self):
        p = self.make("auth_sha1_v4")
        out = p.client_pre_encrypt(b"\x01\x7f\0\0\x01\0\x50")
        self.assertEqual(len(out), struct.unpack(">H", out[:2])[0])
        self.assertEqual(out[-10:], P.hmac_sha1(bytes(16) + KEY, out[:-10])[:10])
        self.assertEqual(struct.unpack("<I", out[2:6])[0],
                         P.crc32(out[:2] + b"auth_sha1_v4" + KEY))

    def test_aes128_packet_split(self):
        for name in ("auth_aes128_md5", "auth_aes128_sha1"):
            p = self.make(name)
            srv = self.server_for(p)
            data = bytes(range(256)) * 12
            out = p.client_pre_encrypt(data[:3000])
            first_total = struct.unpack("<H", P.aes_decrypt_block(
                P.md5(P.b64(p.user_key) + name.encode()), out[11:27])[12:14])[0]
            self.assertEqual(srv.server_post_decrypt(out[:first_total]), data[:1200])
            self.assertEqual(srv.server_post_decrypt(out[first_total:]), data[1200:3000])
            for size, packets in ((2000, 1), (2001, 2)):
                before = srv.recv_id
                self.assertEqual(srv.server_post_decrypt(p.client_pre_encrypt(data[:size])),
                                 data[:size])
                self.assertEqual(srv.recv_id - before, packets)

    def test_user_parameter(self):
        for name, digest in (("auth_aes128_md5", P.md5), ("auth_aes128_sha1", P.sha1)):
            p = self.make(name, "1234:secret")
            p.client_pre_encrypt(b"x")
            self.assertEqual((p.uid, p.user_key), (struct.pack("<I", 1234), digest(b"secret")))
            p = self.make(name, "nocolon")
            p.client_pre_encrypt(b"x")
            self.assertEqual(p.user_key, KEY)
        p = self.make("auth_chain_a", "77:raw key")
        p.client_pre_encrypt(b"x")
        self.assertEqual((p.uid, p.user_key), (struct.pack("<I", 77), b"raw key"))

    def test_length_8192_refused(self):
        for name in ("auth_sha1_v4", "auth_aes128_md5"):
            p = self.make(name)
            p.client_pre_encrypt(b"\x01\x7f\0\0\x01\0\x50")
            if name == "auth_sha1_v4":
                head = struct.pack(">H", 8192)
                frame = head + struct.pack("<H", P.crc32(head) & 0xFFFF) + b"\0"
            else:
                head = struct.pack("<H", 8192)
                frame = head + p.mac(p.user_key + struct.pack("<I", 1), head)[:2] + b"\0"
            with self.assertRaises(OracleError):
                p.client_post_decrypt(frame)
            self.assertEqual(p.recv_buffer, b"")

    def test_auth_chain_units(self):
        p = self.make("auth_chain_a")
        self.assertEqual(p.unit(), 1448)
        srv = self.server_for(p)
        out = p.client_pre_encrypt(bytes(1000))
        self.assertEqual(srv.server_post_decrypt(out[:36]), b"")
        self.assertEqual(srv.server_post_decrypt(out[36:]), bytes(1000))
        p = self.make("auth_chain_a")
        srv = self.server_for(p)
        sizes = []
        data = bytes(range(256)) * 12
        wire = p.client_pre_encrypt(data[:3000])
        # walk the packets as a server does and record their payload sizes
        srv.server_post_decrypt(wire[:36])
        rest = wire[36:]
        while rest:
            before = srv.client_dir.counter
            got = srv.server_post_decrypt(rest[:1])
            rest = rest[1:]
            if got or srv.client_dir.counter != before:
                sizes.append(len(got))
        self.assertEqual(sizes, [1200, 1448, 352])

    def test_padding_rules_at_1440(self):
        a = self.make("auth_chain_a")
        b = self.make("auth_chain_b")
        hashes = [bytes([i]) * 16 for i in range(40)]
        ra = [a.random_data_length(1440, XorShift128Plus(), hh) for hh in hashes]
        self.assertTrue(all(0 <= r < 31 for r in ra) and any(ra))
        self.assertEqual({b.random_data_length(1440, XorShift128Plus(), hh) for hh in hashes}, {0})
        self.assertEqual({a.random_data_length(1441, XorShift128Plus(), hh) for hh in hashes}, {0})

    def test_chain_b_size_lists(self):
        b1, b2 = self.make("auth_chain_b"), self.make("auth_chain_b")
        self.assertEqual(b1.data_size_list, b2.data_size_list)
        self.assertEqual(b1.data_size_list2, b2.data_size_list2)
        for seed in range(20):
            b = self.make("auth_chain_b", key=P.evp_bytes_to_key(b"%d" % seed))
            self.assertTrue(4 <= len(b.data_size_list) <= 11)
            self.assertTrue(8 <= len(b.data_size_list2) <= 23)
            self.assertEqual(b.data_size_list, sorted(b.data_size_list))
            self.assertTrue(all(v < 1440 for v in b.data_size_list + b.data_size_list2))


PROTOCOLS = [("origin", ""), ("auth_sha1_v4", ""), ("auth_aes128_md5", "1234:pw"),
             ("auth_aes128_sha1", ""), ("auth_chain_a", "77:k"), ("auth_chain_b", "")]
OBFS = [("plain", ""), ("http_simple", ""), ("http_post", "a.example,b.example"),
        ("random_head", ""), ("tls1.2_ticket_auth", "x.example"), ("tls1.2_ticket_fastauth", "")]
METHOD_LIST = ["aes-256-cfb", "chacha20-ietf", "aes-128-ctr", "rc4-md5", "salsa20", "chacha20",
               "camellia-192-cfb", "rc4-md5-6", "none", "rc4", "aes-192-ctr"]


def run_chain(method, proto, pparam, obfs, oparam, sizes, down_sizes, piece=1000):
    iv_len = METHODS[method][1]
    c = ClientChain(env(b"c"), method, "pw", b"\x11" * iv_len, proto, pparam, obfs, oparam,
                    host="example.net", port=8388)
    s = ServerChain(env(b"s"), method, "pw", b"\x22" * iv_len, proto, pparam, obfs, oparam)
    got = []

    def c2s(wire):
        plain, reply = s.feed(wire)
        got.append(plain)
        if reply:
            ok, data, send_back = c.recv(reply)
            assert ok and not data
            if send_back:
                c2s(c.send(b""))
    header = bytes([1, 127, 0, 0, 1, 0, 80])
    c.set_head_len(header)
    sent = header
    c2s(c.send(header))
    for i, size in enumerate(sizes):
        data = bytes((i + j) & 0xFF for j in range(size))
        sent += data
        c2s(c.send(data))
    back, want = b"", b""
    for size in down_sizes:
        data = os.urandom(size)
        want += data
        wire = s.send(data)
        for i in range(0, len(wire), piece):
            ok, data, _ = c.recv(wire[i:i + piece])
            assert ok
            back += data
    return b"".join(got) == sent, back == want


class RoundTrips(unittest.TestCase):
    def test_every_protocol_with_every_obfuscation(self):
        sizes = [1, 400, 900, 1100, 1300, 1440, 1441, 2000, 2001, 3000]
        for pi, (proto, pparam) in enumerate(PROTOCOLS):
            for oi, (obfs, oparam) in enumerate(OBFS):
                method = METHOD_LIST[(pi + oi) % len(METHOD_LIST)]
                with self.subTest(proto=proto, obfs=obfs, method=method):
                    self.assertEqual(run_chain(method, proto, pparam, obfs, oparam, sizes,
                                               [1, 1441, 7000]), (True, True))

    def test_server_refuses_tampered_frames(self):
        for proto, pparam in PROTOCOLS[1:]:
            c = ClientChain(env(), "aes-128-ctr", "pw", bytes(16), proto, pparam, "plain", "")
            s = ServerChain(env(b"s"), "aes-128-ctr", "pw", bytes(16), proto, pparam, "plain", "")
            c.set_head_len(b"\x01")
            wire = bytearray(c.send(bytes([1, 127, 0, 0, 1, 0, 80]) + bytes(500)))
            wire[40] ^= 0x20
            with self.subTest(proto=proto), self.assertRaises(OracleError):
                s.feed(bytes(wire))


class Vectors(unittest.TestCase):
    def test_committed_vectors_match_the_oracle(self):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run([sys.executable, os.path.join(HERE, "make_vectors.py"), tmp], check=True)
            names = sorted(os.listdir(tmp))
            self.assertEqual(names, sorted(os.listdir(FIXTURES)))
            match, mismatch, errors = filecmp.cmpfiles(tmp, FIXTURES, names, shallow=False)
            self.assertEqual(mismatch + errors, [])

    def test_hostile_verdicts(self):
        # (file, case) -> per step: (ok, output length or None, send_back or None, tcp_mss)
        table = {
            ("protocol_auth_chain_a.json", "server_tcp_mss_100"): [(True, None, None, 1452)] * 2
            + [(True, None, None, 1452)],
            ("protocol_auth_chain_b.json", "server_tcp_mss_600"): [(True, None, None, 1452),
                                                                 (True, 5, None, 600),
                                                                 (True, None, None, 600)],
            ("protocol_auth_chain_a.json", "length_plus_padding_limit"):
                [(True, None, None, None), (True, 2, None, 1460), (True, 4095, None, None),
                 (False, 0, None, None)],
            ("protocol_auth_chain_b.json", "first_server_packet_short"):
                [(True, None, None, None), (False, 0, None, 1452)],
            ("protocol_auth_aes128_sha1.json", "hostile_padding"):
                [(True, None, None, None), (True, 0, None, None)] + [(False, 0, None, None)] * 3,
            ("protocol_auth_sha1_v4.json", "hostile_padding"):
                [(True, None, None, None), (True, 0, None, None)] + [(False, 0, None, None)] * 3,
            ("obfs_tls1.2_ticket_auth.json", "reply_75_bytes"):
                [(True, None, None, None), (True, 0, False, None), (True, 0, True, None)],
            ("obfs_tls1.2_ticket_fastauth.json", "reply_bad_tag"):
                [(True, None, None, None), (False, 0, False, None), (False, 0, False, None)],
            ("obfs_http_post.json", "header_end_split"):
                [(True, None, None, None), (True, 0, False, None), (True, 4, False, None)],
            ("obfs_random_head.json", "first_chunk_dropped"):
                [(True, None, None, None), (True, 0, None, None), (True, 0, True, None),
                 (True, 100, None, None), (True, 5, False, None)],
        }
        for (name, case), want in table.items():
            with open(os.path.join(FIXTURES, name)) as f:
                steps = next(c for c in json.load(f)["cases"] if c["name"] == case)["steps"]
            got = [(s["ok"], len(s["out"]) // 2 if w[1] is not None else None,
                    s.get("send_back") if w[2] is not None else None,
                    s["tcp_mss_after"] if w[3] is not None else None)
                   for s, w in zip(steps, want)]
            self.assertEqual(got, want, (name, case))

    def test_chain_vectors_replay(self):
        with open(os.path.join(FIXTURES, "chains.json")) as f:
            cases = json.load(f)["cases"]
        for case in cases:
            rng = ScriptedRandom(bytes.fromhex(case["seed"]))
            e = Env(rng=rng, clock=case["clock"],
                    xorshift=XorShift128Plus(*(int(x, 16) for x in case["xorshift"])),
                    auth=AuthData(rng, case["client_id"], case["connection_id"]))
            c = ClientChain(e, case["method"], case["password"], bytes.fromhex(case["iv"]),
                            case["protocol"], case["protocol_param"], case["obfs"],
                            case["obfs_param"], case["host"], case["port"])
            c.set_head_len(bytes.fromhex(case["address_header"]))
            for step in case["steps"]:
                if step["op"] == "send":
                    self.assertEqual(c.send(bytes.fromhex(step["plain"])).hex(), step["wire"])
                else:
                    ok, plain, sb = c.recv(bytes.fromhex(step["wire"]))
                    self.assertEqual((ok, plain.hex(), sb),
                                     (step["ok"], step["plain"], step["send_back"]))

    def test_decode_client_tool(self):
        with open(os.path.join(FIXTURES, "chains.json")) as f:
            cases = json.load(f)["cases"]
        for case in cases:
            if case["obfs"] not in ("plain", "http_simple", "http_post"):
                continue
            wire = "".join(s["wire"] for s in case["steps"] if s["op"] == "send")
            plain = "".join(s["plain"] for s in case["steps"] if s["op"] == "send")
            res = subprocess.run(
                [sys.executable, os.path.join(HERE, "decode_client.py"), "--hex",
                 "--method", case["method"], "--password", case["password"],
                 "--protocol", case["protocol"], "--protocol-param", case["protocol_param"],
                 "--obfs", case["obfs"], "--obfs-param", case["obfs_param"]],
                input=wire.encode(), capture_output=True, check=True)
            self.assertEqual(res.stdout.decode().strip(), plain, case["name"])


class ServerEndToEnd(unittest.TestCase):
    """The server process relaying to a local echo target over real sockets."""

    def test_relay_through_the_server(self):
        target = socket.socket()
        target.bind(("127.0.0.1", 0))
        target.listen(4)
        tport = target.getsockname()[1]

        def echo():
            while True:
                try:
                    conn, _ = target.accept()
                except OSError:
                    return
                with conn:
                    while True:
                        data = conn.recv(65536)
                        if not data:
                            break
                        conn.sendall(data)
        threading.Thread(target=echo, daemon=True).start()
        combos = [("aes-256-cfb", "auth_chain_a", "tls1.2_ticket_auth"),
                  ("salsa20", "auth_sha1_v4", "random_head"),
                  ("aes-128-ctr", "auth_aes128_md5", "http_simple")]
        try:
            for method, proto, obfs in combos:
                with self.subTest(proto=proto, obfs=obfs):
                    self.assertEqual(self.transfer(tport, method, proto, obfs, 200000), True)
        finally:
            target.close()

    def transfer(self, tport, method, proto, obfs, size):
        srv = subprocess.Popen([sys.executable, os.path.join(HERE, "ssr_server.py"), "--listen",
                                "127.0.0.1:0", "--method", method, "--password", "pw",
                                "--protocol", proto, "--obfs", obfs],
                               stdout=subprocess.PIPE, text=True)
        try:
            line = srv.stdout.readline()
            self.assertTrue(line.startswith("listening on "), line)
            port = int(line.split()[2])
            c = ClientChain(Env(), method, "pw", os.urandom(METHODS[method][1]), proto, "",
                            obfs, "")
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            header = bytes([1, 127, 0, 0, 1]) + struct.pack(">H", tport)
            c.set_head_len(header)
            payload = os.urandom(size)

            def send(data):
                wire = c.send(data)
                if wire:
                    s.sendall(wire)
            send(header)
            send(payload)
            got = bytearray()
            while len(got) < size:
                data = s.recv(65536)
                if not data:
                    break
                ok, plain, send_back = c.recv(data)
                self.assertTrue(ok)
                if send_back:
                    send(b"")
                got += plain
            s.close()
            return bytes(got) == payload
        finally:
            srv.kill()
            srv.wait()
            srv.stdout.close()


if __name__ == "__main__":
    unittest.main()
