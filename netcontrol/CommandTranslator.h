// The in-process translator of the system's command lines: it accepts
// exactly the shapes SystemCommands builds and performs them through the
// netlink layer, the TUN driver and the DNS layer. Nothing is ever handed
// to a shell or another program.
//
// Result as for a child process: false when the line has no known shape
// (it "could not start", and is logged); true once a known line has been
// carried out as far as it goes. Address, metric, DNS and rename lines act
// on our TUN only (a tun link named orvexN whose connection name, alias
// else interface name, matches); for any other name they run without
// effect. Names holding a double quote never match a shape.
#pragma once

#include <string>

bool TranslateCommandLine(const std::wstring& commandLine);
