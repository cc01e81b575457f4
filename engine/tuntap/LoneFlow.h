// LoneFlow: tells from the packets written to the device whether one flow
// has it to itself.
//
// A lone flow's sending is clocked by its own acknowledgements, which the
// application's TCP makes inside the device write: written on the engine
// thread, they are waiting when the write returns, and the flow's next data
// meets the room they freed in one piece. Handed to the writer thread, the
// engine would queue that data before they come back, in the small pieces
// the send buffer has left, and the run it gathers next is short. With
// several flows in flight the engine has the others to serve meanwhile,
// and the writer thread lets it.
#pragma once

#include <stdint.h>

class LoneFlow {
public:
    // Frames (single packets or gathered runs) of one flow in a row after
    // which it counts as alone.
    static const int kAloneAfter = 64;

    // pkt: the IP packet of a frame about to be written. True when it and
    // the kAloneAfter frames before it belong to one flow (addresses,
    // protocol and ports, either direction counted apart).
    bool Note(const uint8_t *pkt, int len);

private:
    uint64_t m_flow = 0;
    int m_in_a_row = 0;
};
