#pragma once
// The testers' connect to the node: one attempt on the node's host (not a
// resolved address), counted on the node, with the testers' messages.
#include <netinet/in.h>

#include "node/NodeDescription.h"

class CNodeInfo;
class CTestingBase;

// A connected socket (blocking again, TCP_NODELAY for TCP) or -1.
// elapsedMs receives the connect time in milliseconds.
// settings: the tester's own copy of the node's settings.
int NodeTesterConnect(CNodeInfo* node, const CNodeDescription& settings, bool udp, bool nonBlocking,
                      sockaddr_in* out, CTestingBase& log, long& elapsedMs);
