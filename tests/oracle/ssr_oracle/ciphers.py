"""The Shadowsocks stream ciphers: one object per stream, IV in front of the
first output, the peer's IV taken from the first input."""
import struct
import warnings

from cryptography.hazmat.primitives.ciphers import Cipher, modes
from cryptography.hazmat.primitives.ciphers import algorithms as _alg

from .primitives import RC4, evp_bytes_to_key, md5
from .salsa20 import Salsa20

# method -> (key_len, iv_len)
METHODS = {
    "none": (16, 0),
    "aes-128-cfb": (16, 16), "aes-192-cfb": (24, 16), "aes-256-cfb": (32, 16),
    "aes-128-ctr": (16, 16), "aes-192-ctr": (24, 16), "aes-256-ctr": (32, 16),
    "camellia-128-cfb": (16, 16), "camellia-192-cfb": (24, 16), "camellia-256-cfb": (32, 16),
    "rc4-md5": (16, 16), "rc4-md5-6": (16, 6), "rc4": (16, 0),
    "salsa20": (32, 8), "chacha20": (32, 8), "chacha20-ietf": (32, 12),
}


class _Identity:
    def update(self, data):
        return bytes(data)


def _stream(method, key, iv, encrypt):
    """A keyed one-direction transform for method with the given key and IV."""
    if method == "none":
        return _Identity()
    if method.startswith("aes-") or method.startswith("camellia-"):
        with warnings.catch_warnings():
            # newer library releases flag CFB and Camellia as legacy
            warnings.simplefilter("ignore")
            alg = _alg.AES(key) if method.startswith("aes-") else _alg.Camellia(key)
            mode = modes.CTR(iv) if method.endswith("-ctr") else modes.CFB(iv)
            c = Cipher(alg, mode)
            return c.encryptor() if encrypt else c.decryptor()
    if method == "rc4":
        return RC4(key)
    if method in ("rc4-md5", "rc4-md5-6"):
        return RC4(md5(key + iv))
    if method == "salsa20":
        return Salsa20(key, iv)
    if method == "chacha20":
        # 64-bit block counter (0) followed by the 8-byte nonce
        return Cipher(_alg.ChaCha20(key, b"\0" * 8 + iv), None).encryptor()
    if method == "chacha20-ietf":
        return Cipher(_alg.ChaCha20(key, struct.pack("<I", 0) + iv), None).encryptor()
    raise ValueError("unknown method %r" % method)


class StreamCipher:
    """Both directions of one stream.

    iv is the send IV (chosen by the caller, so vectors can fix it).
    """

    def __init__(self, method, password, iv):
        method = method.lower()
        if method not in METHODS:
            raise ValueError("unknown method %r" % method)
        self.method = method
        self.key_len, self.iv_len = METHODS[method]
        self.full_key = evp_bytes_to_key(password.encode() if isinstance(password, str) else password)
        self.key = self.full_key[:self.key_len]
        self.send_iv = bytes(iv)[:self.iv_len]
        if len(self.send_iv) != self.iv_len:
            raise ValueError("IV must be %d bytes" % self.iv_len)
        self.recv_iv = None
        self._enc = None
        self._dec = None
        self._pending = b""

    def encrypt(self, data):
        if self._enc is None:
            self._enc = _stream(self.method, self.key, self.send_iv, True)
            return self.send_iv + self._enc.update(data)
        return self._enc.update(data)

    def decrypt(self, data):
        """Takes the IV from the front; bytes short of a whole IV are kept."""
        if self._dec is None:
            self._pending += bytes(data)
            if len(self._pending) < self.iv_len:
                return b""
            self.recv_iv = self._pending[:self.iv_len]
            data = self._pending[self.iv_len:]
            self._pending = b""
            self._dec = _stream(self.method, self.key, self.recv_iv, False)
        return self._dec.update(data)
