/*
 * Binds the AEAD cryptor base to libsodium's ChaCha20-Poly1305 IETF and XChaCha20-Poly1305 IETF
 * constructions. Both use 32-byte keys and salts and 16-byte tags, with nonces of 12 and 24 bytes.
 * Seal and Open pass the current direction's nonce and subkey and return 1 on success, 0 on
 * failure.
 */
#include "relay/ciphers/AEADChaCha20Poly1305.h"

#include <sodium.h>

namespace {

// The two libsodium constructions take the same arguments and differ only in
// their nonce size, which the cryptor's parameters already carry.
template <auto Encrypt>
int SodiumSeal(const uint8_t* plain, int length, uint8_t* out, const uint8_t* nonce, const uint8_t* key) {
  unsigned long long produced = 0;
  // No additional data is used. out receives the ciphertext followed by the 16-byte tag, length +
  // 16 bytes in all, and produced is not passed on.
  return Encrypt(out, &produced, plain, static_cast<unsigned long long>(length), nullptr, 0, nullptr, nonce, key) == 0;
}

template <auto Decrypt>
int SodiumOpen(const uint8_t* sealed, int length, uint8_t* out, const uint8_t* nonce, const uint8_t* key) {
  // A sealed buffer shorter than the tag fails before libsodium is called.
  if (length < 16) return 0;
  unsigned long long produced = 0;
  // A failed authentication makes Decrypt return non-zero, so Open returns 0. On success, out gets
  // length - 16 plaintext bytes.
  return Decrypt(out, &produced, nullptr, sealed, static_cast<unsigned long long>(length), nullptr, 0, nonce, key) == 0;
}

}  // namespace

CAEADChaCha20IetfPoly1305::CAEADChaCha20IetfPoly1305(const std::string& password)
    : AEADCryptor("chacha20-ietf-poly1305", password, 32, 32, 12, 16) {}

int CAEADChaCha20IetfPoly1305::Seal(const uint8_t* plain, int length, uint8_t* out) {
  return SodiumSeal<crypto_aead_chacha20poly1305_ietf_encrypt>(plain, length, out, send_nonce, send_subkey);
}

int CAEADChaCha20IetfPoly1305::Open(const uint8_t* sealed, int length, uint8_t* out) {
  return SodiumOpen<crypto_aead_chacha20poly1305_ietf_decrypt>(sealed, length, out, recv_nonce, recv_subkey);
}

CAEADXChaCha20IetfPoly1305::CAEADXChaCha20IetfPoly1305(const std::string& password)
    : AEADCryptor("xchacha20-ietf-poly1305", password, 32, 32, 24, 16) {}

int CAEADXChaCha20IetfPoly1305::Seal(const uint8_t* plain, int length, uint8_t* out) {
  return SodiumSeal<crypto_aead_xchacha20poly1305_ietf_encrypt>(plain, length, out, send_nonce, send_subkey);
}

int CAEADXChaCha20IetfPoly1305::Open(const uint8_t* sealed, int length, uint8_t* out) {
  return SodiumOpen<crypto_aead_xchacha20poly1305_ietf_decrypt>(sealed, length, out, recv_nonce, recv_subkey);
}
