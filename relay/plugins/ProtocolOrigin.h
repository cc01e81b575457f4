#pragma once
// CProtocolOrigin: protocol "origin"; passes every byte through.

#include "relay/plugins/Obfs.h"

class CProtocolOrigin : public CObfs {
 public:
  CProtocolOrigin() : CObfs("origin", "") {}
};
