"""Hashes, checksums and the small crypto helpers the plug-ins share."""
import base64
import hashlib
import hmac
import warnings
import zlib

from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers import algorithms as _alg

with warnings.catch_warnings():
    warnings.simplefilter("ignore")
    try:  # newer releases keep RC4 apart from the modern ciphers
        from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4 as _ARC4
    except ImportError:  # pragma: no cover - Debian 12's release
        _ARC4 = _alg.ARC4


def crc32(data):
    return zlib.crc32(bytes(data)) & 0xFFFFFFFF


def adler32(data):
    return zlib.adler32(bytes(data)) & 0xFFFFFFFF


def md5(data):
    return hashlib.md5(bytes(data)).digest()


def sha1(data):
    return hashlib.sha1(bytes(data)).digest()


def hmac_md5(key, data):
    return hmac.new(bytes(key), bytes(data), hashlib.md5).digest()


def hmac_sha1(key, data):
    return hmac.new(bytes(key), bytes(data), hashlib.sha1).digest()


def b64(data):
    return base64.b64encode(bytes(data))


def aes_encrypt_block(key16, block16):
    enc = Cipher(_alg.AES(bytes(key16)), modes.ECB()).encryptor()
    return enc.update(bytes(block16)) + enc.finalize()


def aes_decrypt_block(key16, block16):
    dec = Cipher(_alg.AES(bytes(key16)), modes.ECB()).decryptor()
    return dec.update(bytes(block16)) + dec.finalize()


def evp_bytes_to_key(password):
    """MD5 chain of the password, 32 bytes: D1 = MD5(P), D2 = MD5(D1 || P)."""
    p = bytes(password)
    d1 = md5(p)
    return d1 + md5(d1 + p)


class RC4:
    """RC4 keystream; the library's when it has one, else a plain loop."""

    def __init__(self, key):
        key = bytes(key)
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                self._ctx = Cipher(_ARC4(key), mode=None).encryptor()
        except Exception:  # pragma: no cover - library without RC4
            self._ctx = None
            self._s = _rc4_schedule(key)
            self._i = self._j = 0

    def update(self, data):
        if self._ctx is not None:
            return self._ctx.update(bytes(data))
        return self.update_pure(data)

    def update_pure(self, data):
        s, i, j = self._s, self._i, self._j
        out = bytearray(len(data))
        for k, b in enumerate(data):
            i = (i + 1) & 0xFF
            j = (j + s[i]) & 0xFF
            s[i], s[j] = s[j], s[i]
            out[k] = b ^ s[(s[i] + s[j]) & 0xFF]
        self._i, self._j = i, j
        return bytes(out)


def _rc4_schedule(key):
    s = list(range(256))
    j = 0
    for i in range(256):
        j = (j + s[i] + key[i % len(key)]) & 0xFF
        s[i], s[j] = s[j], s[i]
    return s


def rc4_pure(key, data):
    """Plain-Python RC4, kept as an independent check of the library's."""
    r = RC4.__new__(RC4)
    r._ctx = None
    r._s = _rc4_schedule(bytes(key))
    r._i = r._j = 0
    return r.update_pure(data)
