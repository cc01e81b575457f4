#pragma once
// The pieces of the version conversation: the reply's decryption with the
// deployment's key material (update_key_prefix, update_key_seed,
// update_iv_constant), the random choice among download sources, the checks
// on what the reply may carry, and the narrow buffer copy.
//
// CheckVersion itself is an export (Casswin.h).

#include <string>

class CHTTPClient;

namespace casswin {

// AES-128-CBC decryption without padding removal. The key is the first 16
// characters of prefix + hex MD5 of the seed; the IV the last 16 of the
// constant. False (nothing written) when the key material has other lengths
// than 6, 17 and 24 characters, or the input is not whole blocks.
bool DecryptReply(const std::string& cipher, std::string* plain);

// An index from 0 to count - 1, uniformly from the system-seeded generator.
int PickRandomIndex(int count);

// An offered version that may name a file: 1 to 49 of [0-9A-Za-z._-],
// without "..".
bool IsAcceptedVersionText(const std::string& version);
// No byte below 0x20, no DEL.
bool HasNoControlCharacters(const std::string& text);

// Copies at most size - 1 bytes of `text` and the terminator, cut back to
// the start of a UTF-8 sequence. Nothing for a null buffer or a size < 1.
void CopyTextCut(char* buffer, int size, const std::string& text);

// The download's requests and redirects stay on http and https: the
// installer is checked against digests that came over verified TLS.
void LimitToHttp(CHTTPClient& client);
// The version request and its redirects stay on https: the reply names the
// installer and its digests, so only a verified peer may give it.
void LimitToHttps(CHTTPClient& client);

}  // namespace casswin
