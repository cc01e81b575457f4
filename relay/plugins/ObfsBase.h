#pragma once
// CObfsBase: the common base of the TLS obfuscation and the auth protocols.
// It adds nothing but its own SetIvAndKey, which forwards to the CObfs form.

#include "relay/plugins/Obfs.h"

class CObfsBase : public CObfs {
 public:
  using CObfs::CObfs;
  void SetIvAndKey(const uint8_t* iv, int iv_len, const uint8_t* key, int key_len) override {
    CObfs::SetIvAndKey(iv, iv_len, key, key_len);
  }
};
