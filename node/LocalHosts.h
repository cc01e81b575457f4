#pragma once
// Local hosts: whether a host name or address denotes this computer or its
// own local network, and the record of them in <folder>/config/localhost.ini
// (section "basic": dummyip, hostname, iplist).
//
// WriteLocalHostIni records the host name and the IPv4 addresses of the
// interfaces that are up (loopback excluded, in the kernel's order) once at
// start-up; the IsLocalHost checks read that record from any thread. A later
// WriteLocalHostIni replaces the record.
#include <string>

// 1 when the host name and the addresses were found and all three keys
// written, else 0.
int WriteLocalHostIni(const std::wstring& applicationFolder);
// Null, "localhost", this computer's name, 127.x.x.x and any address in the
// /24 of one of this computer's addresses are local; other names are never
// resolved here and are not local.
bool IsLocalHost(const char* host);
bool IsLocalHostW(const wchar_t* host);
