"""Protocols: origin, auth_sha1_v4, auth_aes128_md5, auth_aes128_sha1,
auth_chain_a and auth_chain_b.

One object plays one side. Client side: client_pre_encrypt / client_post_decrypt
(+ UDP). Server side: server_post_decrypt reads client frames as a server would,
server_pre_encrypt builds server frames. A refused frame raises OracleError;
like the C++ plug-in, the receive buffer is then emptied.
"""
import hashlib
import hmac
import struct

from .context import OracleError, address_header_length
from .primitives import (adler32, aes_decrypt_block, aes_encrypt_block, b64, crc32,
                         hmac_md5, hmac_sha1, md5, sha1, RC4)
from .rng import XorShift128Plus

# Reading: a tcp_mss announced by the server is taken only inside this range;
# otherwise the unit stays as it was (1452 at start).
TCP_MSS_MIN = 536
TCP_MSS_MAX = 1500


def le16(v):
    return struct.pack("<H", v & 0xFFFF)


def le32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def parse_user_param(param):
    """"uid:key" -> (uid int, key text) or None. Reading: the number text is cut
    to 15 characters and read from its leading decimal digits (modulo 2^32,
    none -> 0); the key text is cut to 127 characters."""
    if not param or ":" not in param:
        return None
    num, key = param.split(":", 1)
    num, key = num[:15], key[:127]
    value = 0
    for ch in num:
        if not "0" <= ch <= "9":
            break
        value = (value * 10 + ord(ch) - 48) & 0xFFFFFFFF
    return value, key.encode("latin-1")


def parse_server_users(param):
    """Server side: "uid:key[,uid:key...]" -> {uid: key text}."""
    users = {}
    for item in (param or "").split(","):
        parsed = parse_user_param(item.strip())
        if parsed:
            users[parsed[0]] = parsed[1]
    return users


class Origin:
    overhead = 0
    name = "origin"

    def __init__(self, env, info, name="origin", param="", server=False):
        self.env, self.info = env, info
        self.name, self.param = name, param
        self.server = server

    def client_pre_encrypt(self, data):
        return bytes(data)

    def client_post_decrypt(self, data):
        return bytes(data)

    def client_udp_pre_encrypt(self, data):
        return bytes(data)

    def client_udp_post_decrypt(self, data):
        return bytes(data)

    server_pre_encrypt = client_pre_encrypt
    server_post_decrypt = client_post_decrypt

    def _fail(self, why):
        self.recv_buffer = b""
        raise OracleError(why)


def _padding_check(pad, length):
    # Reading: the payload must start inside the packet, before its 4-byte check.
    if 4 + pad > length - 4:
        raise OracleError("padding length %d beyond a packet of %d" % (pad, length))


class AuthSha1V4(Origin):
    overhead = 9

    def __init__(self, env, info, name="auth_sha1_v4", param="", server=False):
        super().__init__(env, info, "auth_sha1_v4", param, server)
        self.has_sent_header = False
        self.recv_buffer = b""
        self._srv_first = True

    @staticmethod
    def padding_block(e, filler):
        if e < 128:
            return bytes([e]) + filler(e - 1)
        return b"\xff" + struct.pack(">H", e) + filler(e - 3)

    def first_packet(self, data):
        env, info = self.env, self.info
        conn = env.auth.next_connection_id()
        n = min(address_header_length(data), len(data))
        r = env.rng.random_int(1024) % 1024 if n <= 400 else env.rng.random_int(128) % 128
        e = r + 1
        pad = self.padding_block(e, env.rng.random_bytes)
        total = n + e + 28
        head = struct.pack(">H", total)
        pkt = (head + le32(crc32(head + b"auth_sha1_v4" + info.key)) + pad
               + le32(env.now()) + le32(env.auth.client_id) + le32(conn) + data[:n])
        return pkt + hmac_sha1(info.iv + info.key, pkt)[:10], n

    def data_packet(self, chunk):
        rng = self.env.rng
        m = len(chunk)
        if m > 1300:
            r = 0
        elif m > 400:
            r = rng.random_int(256) % 256
        else:
            r = rng.random_int(512) % 512
        e = r + 1
        head = struct.pack(">H", m + e + 8)
        pkt = head + le16(crc32(head)) + self.padding_block(e, bytes) + chunk
        return pkt + le32(adler32(pkt))

    def _encode(self, data, first):
        data = bytes(data)
        out = []
        if data and first:
            pkt, n = self.first_packet(data)
            out.append(pkt)
            data = data[n:]
        for i in range(0, len(data), 2000):
            out.append(self.data_packet(data[i:i + 2000]))
        return b"".join(out)

    def client_pre_encrypt(self, data):
        first = data and not self.has_sent_header
        if first:
            self.has_sent_header = True
        return self._encode(data, first)

    def server_pre_encrypt(self, data):
        return self._encode(data, False)

    def _decode(self, data):
        self.recv_buffer += bytes(data)
        out = []
        buf = self.recv_buffer
        while len(buf) > 4:
            if struct.unpack("<H", buf[2:4])[0] != crc32(buf[:2]) & 0xFFFF:
                self._fail("length check")
            length = struct.unpack(">H", buf[:2])[0]
            if length < 7 or length >= 8192:
                self._fail("length %d" % length)
            if len(buf) < length:
                break
            if struct.unpack("<I", buf[length - 4:length])[0] != adler32(buf[:length - 4]):
                self._fail("adler32")
            pad = buf[4]
            if pad == 0xFF:
                pad = struct.unpack(">H", buf[5:7])[0]
            _padding_check(pad, length)
            out.append(buf[4 + pad:length - 4])
            buf = buf[length:]
        self.recv_buffer = buf
        return b"".join(out)

    def client_post_decrypt(self, data):
        try:
            return self._decode(data)
        except OracleError:
            self.recv_buffer = b""
            raise

    def server_post_decrypt(self, data):
        info = self.info
        if self._srv_first:
            self.recv_buffer += bytes(data)
            buf = self.recv_buffer
            if len(buf) < 2:
                return b""
            total = struct.unpack(">H", buf[:2])[0]
            if len(buf) < 6:
                return b""
            if struct.unpack("<I", buf[2:6])[0] != crc32(buf[:2] + b"auth_sha1_v4" + info.key):
                self._fail("first packet CRC")
            if total < 28 + 1 or total >= 8192:
                self._fail("first packet length")
            if len(buf) < total:
                return b""
            if buf[total - 10:total] != hmac_sha1(info.iv + info.key, buf[:total - 10])[:10]:
                self._fail("first packet HMAC")
            e = buf[6]
            if e == 0xFF:
                e = struct.unpack(">H", buf[7:9])[0]
            if 6 + e + 12 > total - 10:
                self._fail("first packet padding")
            payload = buf[6 + e + 12:total - 10]
            self.recv_buffer = b""
            self._srv_first = False
            return payload + self.server_post_decrypt(buf[total:])
        try:
            return self._decode(data)
        except OracleError:
            self.recv_buffer = b""
            raise


class AuthAes128(Origin):
    """auth_aes128_md5 and auth_aes128_sha1."""
    overhead = 0

    def __init__(self, env, info, name="auth_aes128_md5", param="", server=False):
        super().__init__(env, info, name, param, server)
        if name == "auth_aes128_sha1":
            self.digest, self.hashfn = sha1, hashlib.sha1
        else:
            self.digest, self.hashfn = md5, hashlib.md5
        self.has_sent_header = False
        self.recv_buffer = b""
        self.user_key = b""
        self.uid = b""
        self.recv_id = 1
        self.pack_id = 1
        self._srv_first = True
        self.users = parse_server_users(param) if server else {}

    def mac(self, key, data):
        return hmac.new(bytes(key), bytes(data), self.hashfn).digest()

    def ensure_user_key(self):
        if self.user_key:
            return
        parsed = parse_user_param(self.param)
        if parsed:
            self.uid = le32(parsed[0])
            self.user_key = self.digest(parsed[1])
        else:
            self.uid = self.env.rng.random_bytes(4)
            self.user_key = self.info.key

    def first_packet(self, data):
        env, info = self.env, self.info
        conn = env.auth.next_connection_id()
        self.ensure_user_key()
        n = min(len(data), 1200)
        rnd = env.rng.random_bytes(1)
        r = env.xorshift.next() & (0x3FF if n <= 400 else 0x1FF)
        total = r + n + 35
        block = (le32(env.now()) + le32(env.auth.client_id) + le32(conn)
                 + le16(total) + le16(r))
        aes_key = md5(b64(self.user_key) + self.name.encode())
        enc = aes_encrypt_block(aes_key, block)
        pkt = (rnd + self.mac(info.iv + info.key, rnd)[:6] + self.uid + enc
               + self.mac(info.iv + info.key, self.uid + enc)[:4]
               + env.rng.random_bytes(r) + data[:n])
        return pkt + self.mac(self.user_key, pkt)[:4], n

    def data_packet(self, chunk, whole_len):
        env = self.env
        m = len(chunk)
        if m > 1300 or whole_len >= self.info.buffer_size:
            r = 0
        else:
            mask = 0x7F if m > 1100 else 0xFF if m > 900 else 0x1FF if m > 400 else 0x3FF
            r = env.xorshift.next() & mask
        key = self.user_key + le32(self.pack_id)
        self.pack_id = (self.pack_id + 1) & 0xFFFFFFFF
        total = m + r + 9
        head = le16(total)
        if r + 1 < 128:
            pad = bytes([r + 1]) + env.rng.random_bytes(r)
        else:
            pad = b"\xff" + le16(r + 1) + env.rng.random_bytes(r - 2)
        pkt = head + self.mac(key, head)[:2] + pad + chunk
        return pkt + self.mac(key, pkt)[:4]

    def _encode(self, data, first):
        data = bytes(data)
        whole = len(data)
        out = []
        if data and first:
            pkt, n = self.first_packet(data)
            out.append(pkt)
            data = data[n:]
        for i in range(0, len(data), 2000):
            out.append(self.data_packet(data[i:i + 2000], whole))
        return b"".join(out)

    def client_pre_encrypt(self, data):
        first = bool(data) and not self.has_sent_header
        if first:
            self.has_sent_header = True
        return self._encode(data, first)

    def server_pre_encrypt(self, data):
        return self._encode(data, False)

    def _decode(self, data):
        self.recv_buffer += bytes(data)
        out = []
        buf = self.recv_buffer
        while len(buf) > 4:
            key = self.user_key + le32(self.recv_id)
            if buf[2:4] != self.mac(key, buf[:2])[:2]:
                self._fail("length MAC")
            length = struct.unpack("<H", buf[:2])[0]
            if length < 8 or length >= 8192:
                self._fail("length %d" % length)
            if len(buf) < length:
                break
            if buf[length - 4:length] != self.mac(key, buf[:length - 4])[:4]:
                self._fail("packet MAC")
            self.recv_id = (self.recv_id + 1) & 0xFFFFFFFF
            pad = buf[4]
            if pad == 0xFF:
                pad = struct.unpack("<H", buf[5:7])[0]
            _padding_check(pad, length)
            out.append(buf[4 + pad:length - 4])
            buf = buf[length:]
        self.recv_buffer = buf
        return b"".join(out)

    def client_post_decrypt(self, data):
        try:
            return self._decode(data)
        except OracleError:
            self.recv_buffer = b""
            raise

    def server_post_decrypt(self, data):
        info = self.info
        if not self._srv_first:
            return self.client_post_decrypt(data)
        self.recv_buffer += bytes(data)
        buf = self.recv_buffer
        if len(buf) < 7:
            return b""
        ivkey = info.iv + info.key
        if buf[1:7] != self.mac(ivkey, buf[:1])[:6]:
            self._fail("first packet random MAC")
        if len(buf) < 31:
            return b""
        if buf[27:31] != self.mac(ivkey, buf[7:27])[:4]:
            self._fail("first packet uid MAC")
        uid = struct.unpack("<I", buf[7:11])[0]
        self.uid = buf[7:11]
        self.user_key = self.digest(self.users[uid]) if uid in self.users else info.key
        block = aes_decrypt_block(md5(b64(self.user_key) + self.name.encode()), buf[11:27])
        self.client_time, self.client_id, self.connection_id, total, r = \
            struct.unpack("<IIIHH", block)
        if total < r + 35 or total >= 8192:
            self._fail("first packet length")
        if len(buf) < total:
            return b""
        if buf[total - 4:total] != self.mac(self.user_key, buf[:total - 4])[:4]:
            self._fail("first packet MAC")
        payload = buf[31 + r:total - 4]
        self.recv_buffer = b""
        self._srv_first = False
        return payload + self.client_post_decrypt(buf[total:])

    # UDP ---------------------------------------------------------------
    def client_udp_pre_encrypt(self, data):
        self.ensure_user_key()
        body = bytes(data) + self.uid
        return body + self.mac(self.user_key, body)[:4]

    def client_udp_post_decrypt(self, data):
        data = bytes(data)
        if len(data) <= 4 or data[-4:] != self.mac(self.info.key, data[:-4])[:4]:
            raise OracleError("UDP MAC")
        return data[:-4]

    def server_udp_post_decrypt(self, data):
        data = bytes(data)
        if len(data) <= 8:
            raise OracleError("UDP datagram too short")
        uid = struct.unpack("<I", data[-8:-4])[0]
        user_key = self.digest(self.users[uid]) if uid in self.users else self.info.key
        if data[-4:] != self.mac(user_key, data[:-4])[:4]:
            raise OracleError("UDP MAC")
        return data[:-8]

    def server_udp_pre_encrypt(self, data):
        data = bytes(data)
        return data + self.mac(self.info.key, data)[:4]


MOD_P = 8589934609  # 0x200000011


class _Direction:
    """One direction of an auth_chain stream: hash chain, padding generator,
    RC4 state and packet counter."""

    def __init__(self):
        self.hash = bytes(16)
        self.rand = XorShift128Plus(0, 0)
        self.rc4 = None
        self.counter = 1


class AuthChainA(Origin):
    overhead = 4

    def __init__(self, env, info, name="auth_chain_a", param="", server=False):
        super().__init__(env, info, name, param, server)
        self.has_sent_header = False
        self.recv_buffer = b""
        self.user_key = b""
        self.uid = bytes(4)
        self.client_dir = _Direction()
        self.server_dir = _Direction()
        self.users = parse_server_users(param) if server else {}
        self._srv_first = True
        self._srv_sent_mss = False
        self.server_mss = 1460
        self.set_server_info(info)

    def set_server_info(self, info):
        self.info = info

    # padding ---------------------------------------------------------------
    @staticmethod
    def _rule_a_tail(length, rand):
        v = rand.next()
        if length > 1300:
            return v % 31
        if length > 900:
            return v % 127
        if length > 400:
            return v % 521
        return v % 1021

    def random_data_length(self, length, rand, last_hash):
        if length > 1440:
            return 0
        rand.set_from_hash_and_length(last_hash, length)
        return self._rule_a_tail(length, rand)

    # user key ------------------------------------------------------------
    def ensure_user_key(self):
        if self.user_key:
            return
        parsed = parse_user_param(self.param)
        if parsed:
            self.uid = le32(parsed[0])
            self.user_key = parsed[1]
        else:
            self.uid = self.env.rng.random_bytes(4)
            self.user_key = self.info.key

    def _key_rc4(self):
        rc4_key = md5(b64(self.user_key) + b64(self.client_dir.hash))
        self.client_dir.rc4 = RC4(rc4_key)
        self.server_dir.rc4 = RC4(rc4_key)

    # packets -------------------------------------------------------------
    def encode_packet(self, d, payload):
        m = len(payload)
        r = self.random_data_length(m, d.rand, d.hash)
        p = 0 if r == 0 else (d.rand.next() % MOD_P) % r
        pad = self.env.rng.random_bytes(r)
        pkt = (le16(m ^ struct.unpack("<H", d.hash[14:16])[0]) + pad[:p]
               + d.rc4.update(payload) + pad[p:])
        mac = hmac_md5(self.user_key + le32(d.counter), pkt)
        d.hash = mac
        d.counter = (d.counter + 1) & 0xFFFFFFFF
        return pkt + mac[:2]

    def decode_packets(self, d, data, first_server_packet=None):
        """Deframes every whole packet; first_server_packet(payload) is called
        for the first packet of the server direction."""
        self.recv_buffer += bytes(data)
        buf = self.recv_buffer
        out = []
        while len(buf) > 4:
            length = struct.unpack("<H", buf[:2])[0] ^ struct.unpack("<H", d.hash[14:16])[0]
            rand = XorShift128Plus(d.rand.s0, d.rand.s1)
            r = self.random_data_length(length, rand, d.hash)
            if length + r >= 4096:
                self._fail("length %d + padding %d" % (length, r))
            if len(buf) < length + r + 4:
                break
            h = hmac_md5(self.user_key + le32(d.counter), buf[:length + r + 2])
            if buf[length + r + 2:length + r + 4] != h[:2]:
                self._fail("packet MAC")
            start = 2
            if length > 0 and r > 0:
                start = 2 + (rand.next() % MOD_P) % r
            d.rand = rand
            payload = d.rc4.update(buf[start:start + length])
            if d.counter == 1 and first_server_packet is not None:
                payload = first_server_packet(payload)
            d.hash = h
            d.counter = (d.counter + 1) & 0xFFFFFFFF
            out.append(payload)
            buf = buf[length + r + 4:]
        self.recv_buffer = buf
        return b"".join(out)

    def first_packet(self):
        env, info = self.env, self.info
        conn = env.auth.next_connection_id()
        self.ensure_user_key()
        rnd = env.rng.random_bytes(4)
        h = hmac_md5(info.iv + info.key, rnd)
        self.client_dir.hash = h
        uid_x = bytes(a ^ b for a, b in zip(self.uid, h[8:12]))
        block = (le32(env.now()) + le32(env.auth.client_id) + le32(conn)
                 + le16(info.overhead) + le16(0))
        enc = aes_encrypt_block(md5(b64(self.user_key) + self.name.encode()), block)
        s = hmac_md5(self.user_key, uid_x + enc)
        self.server_dir.hash = s
        self._key_rc4()
        return rnd + h[:8] + uid_x + enc + s[:4]

    def unit(self):
        return self.info.tcp_mss - self.info.overhead

    def client_pre_encrypt(self, data):
        data = bytes(data)
        out = []
        if data and not self.has_sent_header:
            n = min(len(data), 1200)
            out.append(self.first_packet())
            out.append(self.encode_packet(self.client_dir, data[:n]))
            self.has_sent_header = True
            data = data[n:]
        unit = self.unit()
        for i in range(0, len(data), unit):
            out.append(self.encode_packet(self.client_dir, data[i:i + unit]))
        return b"".join(out)

    def _take_mss(self, payload):
        if len(payload) < 2:
            # Reading: a first server packet too short to carry the mss is refused.
            self._fail("first server packet without tcp_mss")
        mss = struct.unpack("<H", payload[:2])[0]
        if TCP_MSS_MIN <= mss <= TCP_MSS_MAX:
            self.info.tcp_mss = mss
        return payload[2:]

    def client_post_decrypt(self, data):
        try:
            return self.decode_packets(self.server_dir, data, self._take_mss)
        except OracleError:
            self.recv_buffer = b""
            raise

    # server side ---------------------------------------------------------
    def server_post_decrypt(self, data):
        info = self.info
        if not self._srv_first:
            try:
                return self.decode_packets(self.client_dir, data)
            except OracleError:
                self.recv_buffer = b""
                raise
        self.recv_buffer += bytes(data)
        buf = self.recv_buffer
        if len(buf) < 12:
            return b""
        h = hmac_md5(info.iv + info.key, buf[:4])
        if buf[4:12] != h[:8]:
            self._fail("first packet hash")
        if len(buf) < 36:
            return b""
        self.uid = bytes(a ^ b for a, b in zip(buf[12:16], h[8:12]))
        uid = struct.unpack("<I", self.uid)[0]
        self.user_key = self.users[uid] if uid in self.users else info.key
        s = hmac_md5(self.user_key, buf[12:32])
        if buf[32:36] != s[:4]:
            self._fail("first packet MAC")
        block = aes_decrypt_block(md5(b64(self.user_key) + self.name.encode()), buf[16:32])
        self.client_time, self.client_id, self.connection_id, overhead, _ = \
            struct.unpack("<IIIHH", block)
        info.overhead = overhead
        self.client_dir.hash = h
        self.server_dir.hash = s
        self._key_rc4()
        self._srv_first = False
        self.recv_buffer = b""
        return self.server_post_decrypt(buf[36:])

    def server_pre_encrypt(self, data):
        data = bytes(data)
        out = []
        if not self._srv_sent_mss:
            self._srv_sent_mss = True
            data = le16(self.server_mss) + data
        unit = max(1, self.server_mss - self.info.overhead)
        for i in range(0, len(data), unit):
            out.append(self.encode_packet(self.server_dir, data[i:i + unit]))
        return b"".join(out)

    # UDP -------------------------------------------------------------------
    def client_udp_pre_encrypt(self, data):
        self.ensure_user_key()
        rng = self.env.rng
        a = rng.random_bytes(3)
        m = hmac_md5(self.info.key, a)
        self.client_dir.rand.set_from_hash(m)
        r = self.client_dir.rand.next() % 127
        enc = RC4(md5(b64(self.user_key) + b64(m))).update(data)
        body = enc + rng.random_bytes(r) + a + bytes(x ^ y for x, y in zip(self.uid, m[:4]))
        return body + hmac_md5(self.user_key, body)[:1]

    def client_udp_post_decrypt(self, data):
        data = bytes(data)
        self.ensure_user_key()
        if len(data) <= 8:
            raise OracleError("UDP datagram too short")
        if data[-1:] != hmac_md5(self.user_key, data[:-1])[:1]:
            raise OracleError("UDP check byte")
        m = hmac_md5(self.info.key, data[-8:-1])
        self.server_dir.rand.set_from_hash(m)
        r = self.server_dir.rand.next() % 127
        if len(data) < r + 8:
            # Reading: a datagram shorter than its padding plus 8 is refused.
            raise OracleError("UDP datagram shorter than its padding")
        return RC4(md5(b64(self.user_key) + b64(m))).update(data[:len(data) - r - 8])

    def server_udp_post_decrypt(self, data):
        data = bytes(data)
        if len(data) <= 8:
            raise OracleError("UDP datagram too short")
        a = data[-8:-5]
        m = hmac_md5(self.info.key, a)
        uid = struct.unpack("<I", bytes(x ^ y for x, y in zip(data[-5:-1], m[:4])))[0]
        user_key = self.users[uid] if uid in self.users else self.info.key
        if data[-1:] != hmac_md5(user_key, data[:-1])[:1]:
            raise OracleError("UDP check byte")
        rand = XorShift128Plus()
        rand.set_from_hash(m)
        r = rand.next() % 127
        if len(data) < r + 8:
            raise OracleError("UDP datagram shorter than its padding")
        self.user_key = user_key
        return RC4(md5(b64(user_key) + b64(m))).update(data[:len(data) - r - 8])

    def server_udp_pre_encrypt(self, data, user_key=None):
        """Mirror of what client_udp_post_decrypt accepts: the 7 bytes before
        the check byte are hashed with the cipher key."""
        rng = self.env.rng
        user_key = self.user_key if user_key is None else user_key
        seven = rng.random_bytes(7)
        m = hmac_md5(self.info.key, seven)
        rand = XorShift128Plus()
        rand.set_from_hash(m)
        r = rand.next() % 127
        body = RC4(md5(b64(user_key) + b64(m))).update(data) + rng.random_bytes(r) + seven
        return body + hmac_md5(user_key, body)[:1]


class AuthChainB(AuthChainA):
    def __init__(self, env, info, name="auth_chain_b", param="", server=False):
        super().__init__(env, info, name, param, server)

    def set_server_info(self, info):
        self.info = info
        rand = XorShift128Plus()
        rand.set_from_hash(info.key[:16].ljust(16, b"\0"))
        # Reading: each list value is ONE generator output reduced three times:
        # ((v % 2340) % 2040) % 1440.
        count = (rand.next() & 7) + 4
        self.data_size_list = sorted(((rand.next() % 2340) % 2040) % 1440 for _ in range(count))
        count2 = (rand.next() & 15) + 8
        self.data_size_list2 = sorted(((rand.next() % 2340) % 2040) % 1440 for _ in range(count2))

    def random_data_length(self, length, rand, last_hash):
        if length >= 1440:
            return 0
        rand.set_from_hash_and_length(last_hash, length)
        target = length + self.info.overhead
        lst = self.data_size_list
        pos = next((i for i, v in enumerate(lst) if v >= target), len(lst))
        final = pos + rand.next() % len(lst)
        if final < len(lst):
            return lst[final] - target
        lst2 = self.data_size_list2
        pos2 = next((i for i, v in enumerate(lst2) if v >= target), len(lst2))
        final2 = pos2 + rand.next() % len(lst2)
        if final2 < len(lst2):
            return lst2[final2] - target
        if final2 < pos2 + len(lst2) - 1:
            return 0
        # Reading: the tail is chosen by the length (not the target), as rule A.
        return self._rule_a_tail(length, rand)


PROTOCOLS = {
    "origin": Origin,
    "auth_sha1_v4": AuthSha1V4,
    "auth_aes128_md5": AuthAes128,
    "auth_aes128_sha1": AuthAes128,
    "auth_chain_a": AuthChainA,
    "auth_chain_b": AuthChainB,
}


def make_protocol(name, param, env, info, server=False):
    name = name.lower()
    return PROTOCOLS[name](env, info, name, param, server)
