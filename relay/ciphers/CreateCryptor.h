#pragma once
// CreateCryptor: builds the cipher for a node's method name (ASCII case
// ignored) with the password's derived key. Returns null for an unknown
// name, and for the libsodium methods when libsodium failed to start.
// The caller owns the result. Any thread may call it.

#include <memory>
#include <string>

#include "relay/ciphers/Cryptor.h"

std::unique_ptr<CCryptor> CreateCryptor(const std::string& method, const std::string& password);
