#pragma once
// CSSManager: the relay's one listener, with its port search: a failed bind
// moves on to the next port, up to m_bindTries ports.
#include <cstdint>

#include "relay/Listener.h"

class CSSManager : public CListener {
public:
    uint8_t m_portSearch = 1;
    int32_t m_bindTries = 100;
};
