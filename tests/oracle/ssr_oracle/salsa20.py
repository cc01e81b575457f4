"""Salsa20/20 with a 256-bit key and a 64-bit nonce, in plain Python (the
cryptography package does not offer it)."""
import struct

_M = 0xFFFFFFFF
_SIGMA = struct.unpack("<4I", b"expand 32-byte k")


def _block(key_words, nonce_words, counter):
    k, n = key_words, nonce_words
    x0, x5, x10, x15 = _SIGMA
    x1, x2, x3, x4 = k[0], k[1], k[2], k[3]
    x11, x12, x13, x14 = k[4], k[5], k[6], k[7]
    x6, x7 = n
    x8, x9 = counter & _M, (counter >> 32) & _M
    j = (x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15)
    for _ in range(10):
        # column round
        t = (x0 + x12) & _M; x4 ^= ((t << 7) | (t >> 25)) & _M
        t = (x4 + x0) & _M; x8 ^= ((t << 9) | (t >> 23)) & _M
        t = (x8 + x4) & _M; x12 ^= ((t << 13) | (t >> 19)) & _M
        t = (x12 + x8) & _M; x0 ^= ((t << 18) | (t >> 14)) & _M
        t = (x5 + x1) & _M; x9 ^= ((t << 7) | (t >> 25)) & _M
        t = (x9 + x5) & _M; x13 ^= ((t << 9) | (t >> 23)) & _M
        t = (x13 + x9) & _M; x1 ^= ((t << 13) | (t >> 19)) & _M
        t = (x1 + x13) & _M; x5 ^= ((t << 18) | (t >> 14)) & _M
        t = (x10 + x6) & _M; x14 ^= ((t << 7) | (t >> 25)) & _M
        t = (x14 + x10) & _M; x2 ^= ((t << 9) | (t >> 23)) & _M
        t = (x2 + x14) & _M; x6 ^= ((t << 13) | (t >> 19)) & _M
        t = (x6 + x2) & _M; x10 ^= ((t << 18) | (t >> 14)) & _M
        t = (x15 + x11) & _M; x3 ^= ((t << 7) | (t >> 25)) & _M
        t = (x3 + x15) & _M; x7 ^= ((t << 9) | (t >> 23)) & _M
        t = (x7 + x3) & _M; x11 ^= ((t << 13) | (t >> 19)) & _M
        t = (x11 + x7) & _M; x15 ^= ((t << 18) | (t >> 14)) & _M
        # row round
        t = (x0 + x3) & _M; x1 ^= ((t << 7) | (t >> 25)) & _M
        t = (x1 + x0) & _M; x2 ^= ((t << 9) | (t >> 23)) & _M
        t = (x2 + x1) & _M; x3 ^= ((t << 13) | (t >> 19)) & _M
        t = (x3 + x2) & _M; x0 ^= ((t << 18) | (t >> 14)) & _M
        t = (x5 + x4) & _M; x6 ^= ((t << 7) | (t >> 25)) & _M
        t = (x6 + x5) & _M; x7 ^= ((t << 9) | (t >> 23)) & _M
        t = (x7 + x6) & _M; x4 ^= ((t << 13) | (t >> 19)) & _M
        t = (x4 + x7) & _M; x5 ^= ((t << 18) | (t >> 14)) & _M
        t = (x10 + x9) & _M; x11 ^= ((t << 7) | (t >> 25)) & _M
        t = (x11 + x10) & _M; x8 ^= ((t << 9) | (t >> 23)) & _M
        t = (x8 + x11) & _M; x9 ^= ((t << 13) | (t >> 19)) & _M
        t = (x9 + x8) & _M; x10 ^= ((t << 18) | (t >> 14)) & _M
        t = (x15 + x14) & _M; x12 ^= ((t << 7) | (t >> 25)) & _M
        t = (x12 + x15) & _M; x13 ^= ((t << 9) | (t >> 23)) & _M
        t = (x13 + x12) & _M; x14 ^= ((t << 13) | (t >> 19)) & _M
        t = (x14 + x13) & _M; x15 ^= ((t << 18) | (t >> 14)) & _M
    x = (x0, x1, x2, x3, x4, x5, x6, x7, x8, x9, x10, x11, x12, x13, x14, x15)
    return struct.pack("<16I", *[(a + b) & _M for a, b in zip(x, j)])


def _blocks(key_words, nonce_words, counter, n):
    """n consecutive blocks at once: word w of every block lives in one big
    integer, one 64-bit lane per block (32 value bits, 32 bits of headroom), so
    each step of the rounds is a handful of integer operations for all blocks."""
    rep = int.from_bytes(b"\x01\0\0\0\0\0\0\0" * n, "little")
    m = 0xFFFFFFFF * rep

    def const(v):
        return v * rep

    lo = int.from_bytes(b"".join(struct.pack("<II", (counter + b) & _M, 0) for b in range(n)),
                        "little")
    hi = int.from_bytes(b"".join(struct.pack("<II", ((counter + b) >> 32) & _M, 0)
                                 for b in range(n)), "little")
    k, nw = key_words, nonce_words
    j = [const(_SIGMA[0]), const(k[0]), const(k[1]), const(k[2]), const(k[3]),
         const(_SIGMA[1]), const(nw[0]), const(nw[1]), lo, hi, const(_SIGMA[2]),
         const(k[4]), const(k[5]), const(k[6]), const(k[7]), const(_SIGMA[3])]
    x = list(j)

    def qr(a, b, c, d):
        t = (x[a] + x[d]) & m
        x[b] ^= ((t << 7) | (t >> 25)) & m
        t = (x[b] + x[a]) & m
        x[c] ^= ((t << 9) | (t >> 23)) & m
        t = (x[c] + x[b]) & m
        x[d] ^= ((t << 13) | (t >> 19)) & m
        t = (x[d] + x[c]) & m
        x[a] ^= ((t << 18) | (t >> 14)) & m

    for _ in range(10):
        qr(0, 4, 8, 12)
        qr(5, 9, 13, 1)
        qr(10, 14, 2, 6)
        qr(15, 3, 7, 11)
        qr(0, 1, 2, 3)
        qr(5, 6, 7, 4)
        qr(10, 11, 8, 9)
        qr(15, 12, 13, 14)
    out = bytearray(64 * n)
    for w in range(16):
        lanes = ((x[w] + j[w]) & m).to_bytes(8 * n, "little")
        for i in range(4):
            out[4 * w + i::64] = lanes[i::8]
    return bytes(out)


class Salsa20:
    """Streaming XOR; calls of any sizes give the same bytes as one call."""

    def __init__(self, key32, nonce8):
        self._k = struct.unpack("<8I", bytes(key32))
        self._n = struct.unpack("<2I", bytes(nonce8))
        self._counter = 0
        self._left = b""

    def update(self, data):
        data = bytes(data)
        need = len(data) - len(self._left)
        stream = [self._left]
        while need > 0:
            count = min((need + 63) // 64, 1024)
            if count >= 4:
                stream.append(_blocks(self._k, self._n, self._counter, count))
            else:
                stream.append(b"".join(_block(self._k, self._n, self._counter + i)
                                       for i in range(count)))
            self._counter += count
            need -= 64 * count
        ks = b"".join(stream)
        self._left = ks[len(data):]
        if not data:
            return b""
        n = len(data)
        v = int.from_bytes(data, "little") ^ int.from_bytes(ks[:n], "little")
        return v.to_bytes(n, "little")
