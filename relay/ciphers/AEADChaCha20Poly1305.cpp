#include "relay/ciphers/AEADChaCha20Poly1305.h"

#include <sodium.h>

CAEADChaCha20IetfPoly1305::CAEADChaCha20IetfPoly1305(const std::string& password)
    : AEADCryptor("chacha20-ietf-poly1305", password, 32, 32, 12, 16) {}

int CAEADChaCha20IetfPoly1305::Seal(const uint8_t* plain, int length, uint8_t* out) {
  unsigned long long produced = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out, &produced, plain, static_cast<unsigned long long>(length),
                                                   nullptr, 0, nullptr, send_nonce, send_subkey) == 0;
}

int CAEADChaCha20IetfPoly1305::Open(const uint8_t* sealed, int length, uint8_t* out) {
  if (length < 16) return 0;
  unsigned long long produced = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(out, &produced, nullptr, sealed,
                                                   static_cast<unsigned long long>(length), nullptr, 0,
                                                   recv_nonce, recv_subkey) == 0;
}

CAEADXChaCha20IetfPoly1305::CAEADXChaCha20IetfPoly1305(const std::string& password)
    : AEADCryptor("xchacha20-ietf-poly1305", password, 32, 32, 24, 16) {}

int CAEADXChaCha20IetfPoly1305::Seal(const uint8_t* plain, int length, uint8_t* out) {
  unsigned long long produced = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out, &produced, plain, static_cast<unsigned long long>(length),
                                                    nullptr, 0, nullptr, send_nonce, send_subkey) == 0;
}

int CAEADXChaCha20IetfPoly1305::Open(const uint8_t* sealed, int length, uint8_t* out) {
  if (length < 16) return 0;
  unsigned long long produced = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(out, &produced, nullptr, sealed,
                                                    static_cast<unsigned long long>(length), nullptr, 0,
                                                    recv_nonce, recv_subkey) == 0;
}
