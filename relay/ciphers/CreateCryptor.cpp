/*
 * Maps a method name to a cipher constructor through the kRows table. CreateCryptor walks the rows
 * in order and compares names with strcasecmp. It refuses libsodium rows when either sodium check
 * reports failure, and turns an out-of-memory during construction into a null result. Unknown
 * names also give null.
 */
#include "relay/ciphers/CreateCryptor.h"

#include <strings.h>

#include "relay/RelayControl.h"
#include "relay/ciphers/AEADAesGcmCryptor.h"
#include "relay/ciphers/AEADChaCha20Poly1305.h"
#include "relay/ciphers/AESCfbCryptor.h"
#include "relay/ciphers/AESCtrCryptor.h"
#include "relay/ciphers/CamelliaCfbCryptor.h"
#include "relay/ciphers/ChaCha20Cryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/ciphers/NoneCryptor.h"
#include "relay/ciphers/RC4Cryptor.h"
#include "relay/ciphers/Salsa20Criptor.h"

namespace {

using Maker = std::unique_ptr<CCryptor> (*)(const std::string& password);

// One table row: the name to match, whether construction needs libsodium running, and the factory.
struct CryptorRow {
  const char* name;
  bool needs_sodium;
  Maker make;
};

// Passes the template's int arguments after the password, so Make<CAESCfbCryptor, 256> builds
// CAESCfbCryptor(password, 256).
template <typename T, int... Args>
std::unique_ptr<CCryptor> Make(const std::string& password) {
  return std::make_unique<T>(password, Args...);
}

// The RC4 rows take a bool and an int argument, so each gets its own factory with those values
// fixed.
std::unique_ptr<CCryptor> MakeRc4Md5(const std::string& p) { return std::make_unique<CRC4Cryptor>(p, true, 16); }
std::unique_ptr<CCryptor> MakeRc4Md56(const std::string& p) { return std::make_unique<CRC4Cryptor>(p, true, 6); }
std::unique_ptr<CCryptor> MakeRc4(const std::string& p) { return std::make_unique<CRC4Cryptor>(p, false, 0); }

const CryptorRow kRows[] = {
    {"none", false, Make<CNoneCryptor>},
    {"aes-256-cfb", false, Make<CAESCfbCryptor, 256>},
    {"aes-192-cfb", false, Make<CAESCfbCryptor, 192>},
    {"aes-128-cfb", false, Make<CAESCfbCryptor, 128>},
    {"aes-128-ctr", false, Make<CAESCtrCryptor, 128>},
    {"aes-192-ctr", false, Make<CAESCtrCryptor, 192>},
    {"aes-256-ctr", false, Make<CAESCtrCryptor, 256>},
    {"camellia-128-cfb", false, Make<CCamelliaCfbCryptor, 128>},
    {"camellia-192-cfb", false, Make<CCamelliaCfbCryptor, 192>},
    {"camellia-256-cfb", false, Make<CCamelliaCfbCryptor, 256>},
    {"rc4-md5", false, MakeRc4Md5},
    {"rc4-md5-6", false, MakeRc4Md56},
    {"rc4", false, MakeRc4},
    {"salsa20", false, Make<CSalsa20Criptor>},
    {"chacha20", true, Make<CChaCha20Cryptor>},
    {"chacha20-ietf", true, Make<CChaCha20IetfCryptor>},
    {"aes-128-gcm", false, Make<CAEADAesGcmCryptor, 16>},
    {"aes-192-gcm", false, Make<CAEADAesGcmCryptor, 24>},
    {"aes-256-gcm", false, Make<CAEADAesGcmCryptor, 32>},
    // An uninitialised libsodium would run its AEAD primitives unchecked.
    {"chacha20-ietf-poly1305", true, Make<CAEADChaCha20IetfPoly1305>},
    {"xchacha20-ietf-poly1305", true, Make<CAEADXChaCha20IetfPoly1305>},
};

}  // namespace

std::unique_ptr<CCryptor> CreateCryptor(const std::string& method, const std::string& password) {
  for (const CryptorRow& row : kRows) {
    if (strcasecmp(row.name, method.c_str()) != 0) continue;
    // On its first call, IsSodiumFailed also performs the one-time libsodium initialisation, so
    // the check runs before the row's factory.
    if (row.needs_sodium && (IsSodiumFailed() || RelaySodiumFailed())) return nullptr;
    // Only std::bad_alloc is turned into null; any other exception from a constructor reaches the
    // caller.
    try {
      return row.make(password);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  // Reached only when no row's name matches.
  return nullptr;
}
