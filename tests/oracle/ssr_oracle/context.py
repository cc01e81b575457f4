"""Server information, shared auth data and the injected inputs of one run."""
import struct
import time as _time

from .rng import SystemRandom, XorShift128Plus


class OracleError(Exception):
    """A frame was refused (the C++ side reports result 0)."""


class ServerInfo:
    """What the client hands every plug-in (all fields as bytes / ints)."""

    def __init__(self, host="", port=0, param="", iv=b"", key=b"", tcp_mss=1452,
                 head_len=30, overhead=0, buffer_size=65507):
        self.host = host
        self.port = port
        self.param = param
        self.iv = bytes(iv)
        self.key = bytes(key)
        self.tcp_mss = tcp_mss
        self.head_len = head_len
        self.overhead = overhead
        self.buffer_size = buffer_size


class AuthData:
    """Process-wide client id and connection id shared by the auth protocols."""

    def __init__(self, rng, client_id=None, connection_id=None):
        self.rng = rng
        if client_id is None:
            self.new_client_id()
        else:
            self.client_id = client_id & 0xFFFFFFFF
            self.connection_id = (client_id & 0x00FFFFFD) if connection_id is None else connection_id

    def new_client_id(self):
        self.client_id = struct.unpack("<I", self.rng.random_bytes(4))[0]
        self.connection_id = self.client_id & 0x00FFFFFD

    def check_connection_id(self):
        if self.connection_id > 0xFF000000:
            self.new_client_id()

    def next_connection_id(self):
        """CheckConnectionId, then the increment; returns the incremented value."""
        self.check_connection_id()
        self.connection_id = (self.connection_id + 1) & 0xFFFFFFFF
        return self.connection_id


class Env:
    """Injected inputs: random source, clock, the process-wide xorshift128+
    state and the shared auth data."""

    def __init__(self, rng=None, clock=None, xorshift=None, auth=None):
        self.rng = rng if rng is not None else SystemRandom()
        self._clock = clock
        self.xorshift = xorshift if xorshift is not None else XorShift128Plus()
        self.auth = auth if auth is not None else AuthData(self.rng)

    def now(self):
        return (int(_time.time()) if self._clock is None else self._clock) & 0xFFFFFFFF


def address_header_length(data):
    """Length of the SOCKS-style address header at the start of data."""
    if len(data) < 2:
        return 30
    t = data[0] & 7
    if t == 1:
        return 7
    if t == 4:
        return 19
    if t in (2, 3):
        return data[1] + 4
    return 30
