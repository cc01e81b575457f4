/*
 * Binds the AEAD cryptor base to AES-GCM from Crypto++. The key length sets the name, so 16 gives
 * aes-128-gcm; nonces are 12 bytes and tags 16 bytes. Seal and Open return 1 on success and 0 when
 * the library throws.
 */
#include "relay/ciphers/AEADAesGcmCryptor.h"

#include <string>

CAEADAesGcmCryptor::CAEADAesGcmCryptor(const std::string& password, int key_length)
    : AEADCryptor("aes-" + std::to_string(key_length * 8) + "-gcm", password, key_length, key_length, 12, 16) {}

// Only the direction whose subkey changed is marked to be keyed again on its next use.
void CAEADAesGcmCryptor::SubkeyChanged(bool send) { (send ? enc_keyed_ : dec_keyed_) = false; }

int CAEADAesGcmCryptor::Seal(const uint8_t* plain, int length, uint8_t* out) {
  try {
    if (!enc_keyed_) {
      enc_.SetKeyWithIV(send_subkey, static_cast<size_t>(key_len), send_nonce, 12);
      enc_keyed_ = true;
    }
    // The tag is written after the length ciphertext bytes, so out needs length + 16 bytes.
    enc_.EncryptAndAuthenticate(out, out + length, 16, send_nonce, 12, nullptr, 0, plain, static_cast<size_t>(length));
    return 1;
  } catch (const CryptoPP::Exception&) {
    return 0;
  }
}

int CAEADAesGcmCryptor::Open(const uint8_t* sealed, int length, uint8_t* out) {
  // A buffer shorter than the tag cannot hold one, so it fails at once.
  if (length < 16) return 0;
  try {
    if (!dec_keyed_) {
      dec_.SetKeyWithIV(recv_subkey, static_cast<size_t>(key_len), recv_nonce, 12);
      dec_keyed_ = true;
    }
    const size_t n = static_cast<size_t>(length - 16);
    // The last 16 bytes are the tag; a failed verification returns 0.
    return dec_.DecryptAndVerify(out, sealed + n, 16, recv_nonce, 12, nullptr, 0, sealed, n) ? 1 : 0;
  } catch (const CryptoPP::Exception&) {
    return 0;
  }
}
