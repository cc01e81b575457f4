"""Random sources.

ScriptedRandom is the deterministic source shared with the C++ test hooks; its
exact mapping is the contract written down in tests/oracle/README.md.
SystemRandom has the same interface and is used by the live server.
"""
import hashlib
import os
import struct

MASK64 = (1 << 64) - 1


class ScriptedRandom:
    """Byte i of the stream is SHA-256(seed || uint32_le(i // 32))[i % 32].

    Every draw takes the next bytes in call order:
      random_bytes(n)  -> the next n bytes
      random_int(n)    -> uint32_le(next 4 bytes) mod (n + 1)   (0..n inclusive)
      c_rand()         -> uint32_le(next 4 bytes) & 0x7FFFFFFF
    """

    def __init__(self, seed: bytes):
        self.seed = bytes(seed)
        self.pos = 0
        self._block_index = -1
        self._block = b""

    def _byte_block(self, index):
        if index != self._block_index:
            self._block = hashlib.sha256(self.seed + struct.pack("<I", index)).digest()
            self._block_index = index
        return self._block

    def random_bytes(self, n):
        out = bytearray()
        while len(out) < n:
            blk = self._byte_block(self.pos // 32)
            off = self.pos % 32
            take = min(32 - off, n - len(out))
            out += blk[off:off + take]
            self.pos += take
        return bytes(out)

    def random_int(self, n):
        return struct.unpack("<I", self.random_bytes(4))[0] % (n + 1)

    def c_rand(self):
        return struct.unpack("<I", self.random_bytes(4))[0] & 0x7FFFFFFF


class SystemRandom:
    """Same interface, drawn from the operating system."""

    pos = 0

    def random_bytes(self, n):
        return os.urandom(n)

    def random_int(self, n):
        return struct.unpack("<I", os.urandom(4))[0] % (n + 1)

    def c_rand(self):
        return struct.unpack("<I", os.urandom(4))[0] & 0x7FFFFFFF


class XorShift128Plus:
    """xorshift128+ on two unsigned 64-bit words."""

    START_S0 = 0x0000000010000000
    START_S1 = 0x00000000FFFFFFFF

    def __init__(self, s0=START_S0, s1=START_S1):
        self.s0 = s0 & MASK64
        self.s1 = s1 & MASK64

    def next(self):
        x, y = self.s0, self.s1
        self.s0 = y
        x ^= (x << 23) & MASK64
        x ^= y ^ (x >> 17) ^ (y >> 26)
        self.s1 = x
        return (x + y) & MASK64

    def set_from_hash(self, data16):
        self.s0, self.s1 = struct.unpack("<QQ", bytes(data16[:16]))

    def set_from_hash_and_length(self, data16, length):
        buf = struct.pack("<H", length & 0xFFFF) + bytes(data16[2:16])
        self.set_from_hash(buf)
        for _ in range(4):
            self.next()

    def state_hex(self):
        return "%016x%016x" % (self.s0, self.s1)
