#pragma once
// CListener: a CSocketBase that owns one listening socket (-1 when closed).
// The socket word is atomic: the stopping thread swaps it to -1 while the
// accept thread reads it.
#include <atomic>

#include "relay/SocketBase.h"

class CListener : public CSocketBase {
public:
    ~CListener() override;
    std::atomic<int> m_socket{-1};
};
