"""Obfuscations: plain, http_simple, http_post, random_head,
tls1.2_ticket_auth and tls1.2_ticket_fastauth.

Client operations return (ok, out, send_back) for decode and bytes for encode,
mirroring what the C++ plug-ins report. Server operations raise OracleError on
a refused frame.
"""
import struct

from .context import OracleError
from .primitives import crc32, hmac_sha1

USER_AGENTS = [
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/40.0",
    "Mozilla/5.0 (Windows NT 6.3; WOW64; rv:40.0) Gecko/20100101 Firefox/44.0",
    "Mozilla/5.0 (Windows NT 6.1) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/41.0.2228.0 Safari/537.36",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/535.11 (KHTML, like Gecko) Ubuntu/11.10 Chromium/27.0.1453.93 Chrome/27.0.1453.93 Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:35.0) Gecko/20100101 Firefox/35.0",
    "Mozilla/5.0 (compatible; WOW64; MSIE 10.0; Windows NT 6.2)",
    "Mozilla/5.0 (Windows; U; Windows NT 6.1; en-US) AppleWebKit/533.20.25 (KHTML, like Gecko) Version/5.0.4 Safari/533.20.27",
    "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.3; Trident/7.0; .NET4.0E; .NET4.0C)",
    "Mozilla/5.0 (Windows NT 6.3; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Linux; Android 4.4; Nexus 5 Build/BuildID) AppleWebKit/537.36 (KHTML, like Gecko) Version/4.0 Chrome/30.0.0.0 Mobile Safari/537.36",
    "Mozilla/5.0 (iPad; CPU OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 5_0 like Mac OS X) AppleWebKit/534.46 (KHTML, like Gecko) Version/5.1 Mobile/9A334 Safari/7534.48.3",
]

STANDARD_TEMPLATE = ("%s /%s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s\r\n"
                     "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
                     "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\nDNT: 1\r\n"
                     "%sConnection: keep-alive\r\n\r\n")
CUSTOM_TEMPLATE = "%s /%s HTTP/1.1\r\nHost: %s\r\n%s%s\r\n\r\n"
CONTENT_TYPE_LINE = "Content-Type: multipart/form-data; boundary=%s\r\n"
BOUNDARY_CHARS = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
# Used when neither the parameter nor the server host names a host.
DEFAULT_HTTP_HOST = "www.example.com"
# Reading: the response header is searched across reads; at most this many
# bytes are held while the terminator has not been seen.
HTTP_HEADER_CAP = 8192
# Reading: server names longer than this are not sent (empty name).
TLS_MAX_HOST_NAME = 247

SERVER_HTTP_RESPONSE = (b"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Encoding: gzip\r\n"
                        b"Content-Type: text/html\r\nServer: nginx\r\nVary: Accept-Encoding\r\n\r\n")


def split_no_empty(text, sep):
    return [p for p in text.split(sep) if p != ""]


def pick(rng, pieces):
    """One piece: RandomInt(count) mod count when there are two or more."""
    if len(pieces) >= 2:
        return pieces[rng.random_int(len(pieces)) % len(pieces)]
    return pieces[0]


class Plain:
    overhead = 0
    name = "plain"

    def __init__(self, env, info, name="plain", param=""):
        self.env, self.info = env, info

    def client_encode(self, data):
        return bytes(data)

    def client_decode(self, data):
        return True, bytes(data), False

    def server_encode(self, data):
        return bytes(data)

    def server_decode(self, data):
        return bytes(data), False


class HttpSimple(Plain):
    """http_simple and http_post."""

    def __init__(self, env, info, name="http_simple", param=""):
        super().__init__(env, info)
        self.name = name
        self.param = param
        self.has_sent_header = False
        self.has_recv_header = False
        self.user_agent_index = env.rng.random_int(12) % 12
        self._recv_hold = b""
        self._srv_hold = b""
        self._srv_got_header = False
        self._srv_sent_header = False

    # client side -----------------------------------------------------------
    def build_request(self, head_bytes):
        info, rng = self.info, self.env.rng
        post = self.name.lower() == "http_post"
        text = info.param if info.param else info.host
        if not text:
            text = DEFAULT_HTTP_HOST
        pieces = split_no_empty(text, "#")
        custom = None
        if len(pieces) >= 2:
            host_list, custom = pieces[0], pieces[1]
        else:
            host_list = text
        if custom is not None:
            custom = custom.strip(" ").replace("\\r", "").replace("\\n", "\r\n")
        hosts = split_no_empty(host_list, ",")
        host = pick(rng, hosts) if hosts else info.host
        host = host.strip(" ")
        host_field = host if info.port == 80 else "%s:%d" % (host, info.port)
        host_field = host_field.encode("latin-1")[:127].decode("latin-1")
        ctype = ""
        if post:
            boundary = "".join(BOUNDARY_CHARS[rng.c_rand() % 62] for _ in range(32))
            ctype = CONTENT_TYPE_LINE % boundary
        path = "".join("%%%02x" % b for b in head_bytes)
        method = "POST" if post else "GET"
        if custom is None:
            req = STANDARD_TEMPLATE % (method, path, host_field,
                                       USER_AGENTS[self.user_agent_index], ctype)
        else:
            req = CUSTOM_TEMPLATE % (method, path, host_field, ctype, custom)
        return req.encode("latin-1")

    def client_encode(self, data):
        data = bytes(data)
        if self.has_sent_header:
            return data
        n = min(len(self.info.iv) + self.info.head_len, len(data))
        self.has_sent_header = True
        return self.build_request(data[:n]) + data[n:]

    def client_decode(self, data):
        if self.has_recv_header:
            return True, bytes(data), False
        self._recv_hold += bytes(data)
        end = self._recv_hold.find(b"\r\n\r\n")
        if end < 0:
            if len(self._recv_hold) > HTTP_HEADER_CAP:
                self._recv_hold = b""
                return False, b"", False
            return True, b"", False
        self.has_recv_header = True
        out = self._recv_hold[end + 4:]
        self._recv_hold = b""
        return True, out, False

    # server side -----------------------------------------------------------
    def server_decode(self, data):
        if self._srv_got_header:
            return bytes(data), False
        self._srv_hold += bytes(data)
        end = self._srv_hold.find(b"\r\n\r\n")
        if end < 0:
            if len(self._srv_hold) > 65536:
                raise OracleError("HTTP request header too long")
            return b"", False
        header, body = self._srv_hold[:end], self._srv_hold[end + 4:]
        self._srv_hold = b""
        self._srv_got_header = True
        line = header.split(b"\r\n", 1)[0].split(b" ")
        if len(line) != 3 or line[0] not in (b"GET", b"POST") or not line[1].startswith(b"/"):
            raise OracleError("bad request line")
        path = line[1][1:]
        if len(path) % 3:
            raise OracleError("bad path")
        head = bytearray()
        for i in range(0, len(path), 3):
            if path[i:i + 1] != b"%":
                raise OracleError("bad path")
            head.append(int(path[i + 1:i + 3], 16))
        return bytes(head) + body, False

    def server_encode(self, data):
        if self._srv_sent_header:
            return bytes(data)
        self._srv_sent_header = True
        return SERVER_HTTP_RESPONSE + bytes(data)


class RandomHead(HttpSimple):
    def __init__(self, env, info, name="random_head", param=""):
        super().__init__(env, info, "random_head", param)
        self.send_buffer = b""
        self._srv_head_seen = False
        self._srv_head_sent = False

    def _head(self):
        rng = self.env.rng
        r = rng.random_int(96) % 96
        head = bytearray(rng.random_bytes(r + 8))
        head[r + 4:] = struct.pack("<I", (0xFFFFFFFF - crc32(head[:r + 4])) & 0xFFFFFFFF)
        return bytes(head)

    def client_encode(self, data):
        data = bytes(data)
        if not self.has_sent_header:
            head = self._head()
            self.send_buffer = data
            self.has_sent_header = True
            return head
        if not self.has_recv_header:
            self.send_buffer += data
            return b""
        if self.send_buffer:
            out, self.send_buffer = self.send_buffer + data, b""
            return out
        return data

    def client_decode(self, data):
        if not self.has_recv_header:
            self.has_recv_header = True
            return True, b"", True
        return True, bytes(data), False

    def server_decode(self, data):
        # The client sends nothing after its head until the server answers,
        # so the head is the whole first packet. Scanning a byte stream for
        # the shortest prefix whose CRC matches would be ambiguous: when the
        # head's last random byte equals the low byte of the CRC register,
        # the stored value's top byte is 0 and a prefix one byte shorter
        # matches too (about one head in 256).
        if self._srv_head_seen:
            return bytes(data), False
        head = bytes(data)
        if not 8 <= len(head) <= 103:
            raise OracleError("random head of %d bytes" % len(head))
        if struct.unpack("<I", head[-4:])[0] != (0xFFFFFFFF - crc32(head[:-4])) & 0xFFFFFFFF:
            raise OracleError("random head without a valid CRC")
        self._srv_head_seen = True
        return b"", True

    def server_encode(self, data):
        if not self._srv_head_sent:
            self._srv_head_sent = True
            return self._head() + bytes(data)
        return bytes(data)


CIPHER_SUITES = bytes.fromhex("001cc02bc02fcca9cca8cc14cc13c00ac014c009c013009c0035002f000a0100")
EXT_TAIL = bytes.fromhex(
    "000d0016001406010603050105030401040303010303020102030005000501000000000012000075500000"
    "000b00020100000a0006000400170018") + bytes.fromhex("00150066") + bytes(102)


class Tls12TicketAuth(Plain):
    overhead = 5

    def __init__(self, env, info, name="tls1.2_ticket_auth", param=""):
        super().__init__(env, info)
        self.name = name
        self.fastauth = name.lower() == "tls1.2_ticket_fastauth"
        self.handshake_status = 0
        self.send_buffer = b""
        self.recv_buffer = b""
        self.send_count = 0
        self.client_id = env.rng.random_bytes(32)
        self.failed = False
        # server side
        self._srv_state = 0      # 0 hello, 1 finished, 2 data
        self._srv_hold = b""
        self._srv_client_id = None
        self._srv_send_records = False

    def tag(self, data, client_id=None):
        cid = self.client_id if client_id is None else client_id
        return hmac_sha1(self.info.key + cid, data)[:10]

    @staticmethod
    def record(payload, rtype=0x17):
        return bytes([rtype, 3, 3]) + struct.pack(">H", len(payload)) + payload

    # client side -----------------------------------------------------------
    def host_name(self):
        info = self.info
        name = info.host
        if info.param:
            pieces = split_no_empty(info.param, ",")
            if pieces:
                name = pick(self.env.rng, pieces)
        name = name.strip(" ")
        if name and name[-1] in "0123456789":
            name = ""
        raw = name.encode("latin-1")
        return b"" if len(raw) > TLS_MAX_HOST_NAME else raw

    def client_hello(self):
        rng = self.env.rng
        host = self.host_name()
        t = rng.random_int(196) % 196 + 64
        rnd = struct.pack(">I", self.env.now()) + rng.random_bytes(18)
        ticket = rng.random_bytes(t)
        n = len(host)
        ext = (bytes.fromhex("ff01000100")
               + struct.pack(">HHHBH", 0, n + 5, n + 3, 0, n) + host
               + bytes.fromhex("00170000")
               + struct.pack(">HH", 0x23, t) + ticket + EXT_TAIL)
        e = len(ext)
        assert e == n + t + 187
        body = (struct.pack(">BBH", 1, 0, e + 101) + b"\x03\x03" + rnd + self.tag(rnd)
                + b"\x20" + self.client_id + CIPHER_SUITES + struct.pack(">H", e) + ext)
        return bytes([0x16, 3, 1]) + struct.pack(">H", e + 105) + body

    def finished(self):
        msg = bytes.fromhex("140303000101" "1603030020") + self.env.rng.random_bytes(22)
        return msg + self.tag(msg)

    def client_encode(self, data):
        data = bytes(data)
        rng = self.env.rng
        if self.handshake_status & 4:
            out = []
            rest = data
            while self.send_count <= 4 and len(rest) > 256:
                size = min(rng.random_int(512) % 512 + 64, len(rest))
                out.append(self.record(rest[:size]))
                rest = rest[size:]
                self.send_count += 1
            while len(rest) > 2048:
                size = min(rng.random_int(4096) % 4096 + 100, len(rest))
                out.append(self.record(rest[:size]))
                rest = rest[size:]
                self.send_count += 1
            if rest:
                out.append(self.record(rest))
                self.send_count += 1
            return b"".join(out)
        # Reading: an input too long for one record's 16-bit length is queued as
        # several records of at most 65535 bytes (one record when it fits).
        for i in range(0, len(data), 65535):
            self.send_buffer += self.record(data[i:i + 65535])
        if not (self.handshake_status & 3):
            self.handshake_status = 1
            return self.client_hello()
        out = b""
        if not (self.handshake_status & 2):
            self.send_buffer = self.finished() + self.send_buffer
            self.handshake_status |= 2
        if not data or self.fastauth:
            out, self.send_buffer = self.send_buffer, b""
        if not data:
            self.handshake_status |= 4
        return out

    def client_decode(self, data):
        if self.failed:
            # Reading: after a failed verification nothing more is kept.
            return False, b"", False
        self.recv_buffer += bytes(data)
        buf = self.recv_buffer
        if self.handshake_status & 8:
            out = []
            while len(buf) > 5:
                if buf[0] != 0x17:
                    return self._fail()
                size = struct.unpack(">H", buf[3:5])[0]
                if len(buf) < size + 5:
                    break
                out.append(buf[5:5 + size])
                buf = buf[5 + size:]
            self.recv_buffer = buf
            return True, b"".join(out), False
        if len(buf) < 76:
            return True, b"", False
        if buf[33:43] != self.tag(buf[11:33]):
            return self._fail()
        if buf[-10:] == self.tag(buf[:-10]):
            end = len(buf)
        else:
            pos = 0
            while pos < len(buf) and buf[pos] in (0x14, 0x16):
                if pos + 5 > len(buf):
                    return True, b"", False
                size = struct.unpack(">H", buf[pos + 3:pos + 5])[0]
                if pos + 5 + size > len(buf):
                    return True, b"", False
                pos += 5 + size
            end = pos
            if end < 10 or buf[end - 10:end] != self.tag(buf[:end - 10]):
                return self._fail()
        self.recv_buffer = buf[end:]
        self.handshake_status |= 8
        return True, b"", True

    def _fail(self):
        self.failed = True
        self.recv_buffer = b""
        return False, b"", False

    # server side -----------------------------------------------------------
    def server_hello(self):
        rng = self.env.rng
        rnd = struct.pack(">I", self.env.now()) + rng.random_bytes(18)
        rnd += self.tag(rnd, self._srv_client_id)
        ext = bytes.fromhex("ff01000100" "00170000")
        body = (b"\x03\x03" + rnd + b"\x20" + self._srv_client_id + b"\xc0\x2f\x00"
                + struct.pack(">H", len(ext)) + ext)
        hs = b"\x02\x00" + struct.pack(">H", len(body)) + body
        msg = self.record(hs, 0x16) + bytes.fromhex("140303000101") + bytes.fromhex("1603030020")
        msg += rng.random_bytes(22)
        return msg + self.tag(msg, self._srv_client_id)

    def server_decode(self, data):
        self._srv_hold += bytes(data)
        buf = self._srv_hold
        send_back = False
        if self._srv_state == 0:
            if len(buf) < 5:
                return b"", False
            if buf[0] != 0x16:
                raise OracleError("not a ClientHello")
            total = 5 + struct.unpack(">H", buf[3:5])[0]
            if len(buf) < total:
                return b"", False
            if total < 76 or buf[5] != 1 or buf[43] != 0x20:
                raise OracleError("bad ClientHello")
            cid = buf[44:76]
            if buf[33:43] != self.tag(buf[11:33], cid):
                raise OracleError("ClientHello tag")
            self._srv_client_id = cid
            buf = buf[total:]
            self._srv_state = 1
            send_back = True
        if self._srv_state == 1:
            if len(buf) < 43:
                self._srv_hold = buf
                return b"", send_back
            if buf[:11] != bytes.fromhex("1403030001011603030020") or \
                    buf[33:43] != self.tag(buf[:33], self._srv_client_id):
                raise OracleError("Finished tag")
            buf = buf[43:]
            self._srv_state = 2
        out = []
        while len(buf) >= 5:
            if buf[0] != 0x17:
                raise OracleError("record type %#x" % buf[0])
            size = struct.unpack(">H", buf[3:5])[0]
            if len(buf) < size + 5:
                break
            out.append(buf[5:5 + size])
            buf = buf[5 + size:]
        self._srv_hold = buf
        return b"".join(out), send_back

    def server_encode(self, data):
        out = b""
        if not self._srv_send_records:
            self._srv_send_records = True
            out = self.server_hello()
        data = bytes(data)
        for i in range(0, len(data), 16384):
            out += self.record(data[i:i + 16384])
        return out


OBFS = {
    "plain": Plain,
    "http_simple": HttpSimple,
    "http_post": HttpSimple,
    "random_head": RandomHead,
    "tls1.2_ticket_auth": Tls12TicketAuth,
    "tls1.2_ticket_fastauth": Tls12TicketAuth,
}


def make_obfs(name, param, env, info):
    cls = OBFS[name.lower()]
    return cls(env, info, name.lower(), param)
