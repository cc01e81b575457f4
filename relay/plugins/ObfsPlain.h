#pragma once
// CObfsPlain: obfuscation "plain"; passes every byte through.

#include "relay/plugins/Obfs.h"

class CObfsPlain : public CObfs {
 public:
  CObfsPlain() : CObfs("plain", "") {}
};
