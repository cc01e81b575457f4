"""The whole client chain (protocol -> cipher -> obfuscation) and its server
mirror, as the relay's ShadowsocksR client drives it."""
from .ciphers import StreamCipher
from .context import OracleError, ServerInfo
from .obfs import make_obfs
from .protocol import make_protocol


def head_len_for(address_header):
    """7 for IPv4, 19 for IPv6, name length + 4 for a name, 30 otherwise."""
    if not address_header:
        return 30
    t = address_header[0]
    if t == 1:
        return 7
    if t == 4:
        return 19
    if t == 3 and len(address_header) > 1:
        return address_header[1] + 4
    return 30


class ClientChain:
    """Construction order: cipher, protocol, obfuscation (the protocol's random
    draws come before the obfuscation's); server information goes to the
    obfuscation first, then to the protocol."""

    def __init__(self, env, method, password, iv, protocol, protocol_param, obfs, obfs_param,
                 host="127.0.0.1", port=8388):
        self.cipher = StreamCipher(method, password, iv)
        c = self.cipher
        self.obfs_info = ServerInfo(host, port, obfs_param, c.send_iv, c.key, overhead=0)
        self.proto_info = ServerInfo(host, port, obfs_param, c.send_iv, c.key)
        self.protocol = make_protocol(protocol, protocol_param, env, self.proto_info)
        self.obfs = make_obfs(obfs, obfs_param, env, self.obfs_info)
        self.proto_info.overhead = self.obfs.overhead + self.protocol.overhead
        if hasattr(self.protocol, "set_server_info"):
            self.protocol.set_server_info(self.proto_info)

    def set_head_len(self, address_header):
        n = head_len_for(address_header)
        self.obfs_info.head_len = n
        self.proto_info.head_len = n

    def send(self, plain):
        framed = self.protocol.client_pre_encrypt(plain)
        ct = self.cipher.encrypt(framed) if framed else b""
        return self.obfs.client_encode(ct)

    def recv(self, wire):
        """-> (ok, plaintext, send_back), as RecvFromServer sees it."""
        ok, data, send_back = self.obfs.client_decode(wire)
        if not ok or not data:
            return ok, b"", send_back
        plain = self.cipher.decrypt(data)
        try:
            return True, self.protocol.client_post_decrypt(plain), send_back
        except OracleError:
            return False, b"", send_back


class ServerChain:
    """A server's view of one connection. feed() returns the plaintext the
    client sent and any bytes the server must answer at once."""

    def __init__(self, env, method, password, iv, protocol, protocol_param, obfs, obfs_param,
                 host="127.0.0.1", port=8388, tcp_mss=None):
        self.cipher = StreamCipher(method, password, iv)
        c = self.cipher
        self.obfs_info = ServerInfo(host, port, obfs_param, b"", c.key)
        self.proto_info = ServerInfo(host, port, obfs_param, b"", c.key)
        self.protocol = make_protocol(protocol, protocol_param, env, self.proto_info, server=True)
        if tcp_mss is not None:
            self.protocol.server_mss = tcp_mss
        self.obfs = make_obfs(obfs, obfs_param, env, self.obfs_info)

    def feed(self, wire):
        data, send_back = self.obfs.server_decode(wire)
        reply = self.obfs.server_encode(b"") if send_back else b""
        plain = b""
        if data:
            plain_ct = self.cipher.decrypt(data)
            if self.cipher.recv_iv is not None:
                self.proto_info.iv = self.cipher.recv_iv
            if plain_ct:
                plain = self.protocol.server_post_decrypt(plain_ct)
        return plain, reply

    def send(self, plain):
        framed = self.protocol.server_pre_encrypt(plain)
        ct = self.cipher.encrypt(framed) if framed else b""
        return self.obfs.server_encode(ct)


def parse_address_header(data):
    """-> (host, port, header length) or None while incomplete."""
    if not data:
        return None
    t = data[0]
    if t == 1:
        if len(data) < 7:
            return None
        return ".".join(str(b) for b in data[1:5]), int.from_bytes(data[5:7], "big"), 7
    if t == 3:
        if len(data) < 2 or len(data) < data[1] + 4:
            return None
        n = data[1]
        return data[2:2 + n].decode("latin-1"), int.from_bytes(data[2 + n:4 + n], "big"), n + 4
    if t == 4:
        if len(data) < 19:
            return None
        import ipaddress
        return str(ipaddress.IPv6Address(bytes(data[1:17]))), int.from_bytes(data[17:19], "big"), 19
    raise OracleError("address type %d" % t)
