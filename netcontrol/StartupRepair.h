// Start-up repair of what an earlier run may have left on the network (a
// crash or a kill while connected), before anything connects. The program
// and larkmoor-connect both start with it, so the two never drift apart.
//
// In order: the DHCP client service; the two half-default routes through
// the tunnel's gateway; every route of ours, IPv4 and IPv6 (LeftoverRoutes.h);
// our packet-filter table that refuses IPv6, found by its name through the
// network system (platform/nftables/Ipv6RejectTable.h), where there is one; smart
// DNS's resolver a killed run left running, with the files its start wrote
// (CUnboundController::RemoveLeftBehind, in its configuration folder as set
// by then); the resolver file's saved original (ResolverFile.h) and the
// links whose DNS a killed run set through resolvectl, by their record
// (ResolvectlRecord.h); the TUN's plain address when a connection name is
// known (by that name: a killed run left no record of the link it laid
// on); the DNS cache; and the copies of the X authority file that runs
// killed before their exit left in the run folder (platform/desktop/AuthorityCopy.h).
// Each step does what it can; only a table of ours that stays, or that
// could not be looked for, and a link that keeps a killed run's DNS
// settings, are said, on standard error.
#pragma once

#include <string>

void RepairNetworkAtStartup(const std::wstring& tapConnectionName);
