/*
 * Keeps interface records on the current stack context's singly linked list, newest at the head.
 * netif_add resets the record, applies the IPv4 settings, runs the driver's init function and
 * links the interface only if init succeeds. Changing the IPv4 address aborts active IPv4
 * connections bound to the old address and moves IPv4 listeners to the new one. Removal unlinks
 * the record and clears the default interface if it pointed there.
 */
#include "engine/tcpip/netif.h"

#include <cstring>

#include "engine/tcpip/tcp_priv.h"
#include "engine/tcpip/tcpip_ctx.h"

netif *netif_add(netif *nif, const ip4_addr *ipaddr, const ip4_addr *netmask, const ip4_addr *gw, netif_init_fn init,
                 netif_input_fn input)
{
    TCPIP_CHECK("netif_add", "No init function given", init != nullptr);
    tcpip_ctx &s = tcpip_state();
    nif->ipaddr.addr = 0;
    nif->netmask.addr = 0;
    nif->gw.addr = 0;
    std::memset(nif->ip6_addr, 0, sizeof(nif->ip6_addr));
    std::memset(nif->ip6_addr_state, 0, sizeof(nif->ip6_addr_state));
    nif->num = s.netif_num++;
    nif->flags = 0;
    nif->rs_count = 3;
    nif->output_ip6 = nullptr;
    nif->input = input;
    nif->state = nullptr;
    netif_set_addr(nif, ipaddr);
    nif->netmask.addr = netmask ? netmask->addr : 0;
    nif->gw.addr = gw ? gw->addr : 0;
    // A failing init leaves the record configured but unlinked, and the interface number it took
    // is not given back.
    if (init(nif) != E_OK)
        return nullptr;
    nif->next = s.netif_list;
    s.netif_list = nif;
    return nif;
}

void netif_set_addr(netif *nif, const ip4_addr *ipaddr)
{
    tcpip_ctx &s = tcpip_state();
    uint32_t new_addr = ipaddr ? ipaddr->addr : 0;
    if (new_addr != nif->ipaddr.addr) {
        // Connections bound to the old address cannot carry on with the new one.
        // An err callback may close other connections: scan again from the
        // head after every abort instead of trusting a saved next pointer.
        tcp_pcb *pcb = s.tcp_active_pcbs;
        while (pcb) {
            if (!pcb->is_ipv6 && ip_addr_get4(pcb->local_addr) == nif->ipaddr.addr) {
                tcp_abandon(pcb, 1);
                pcb = s.tcp_active_pcbs;
            } else {
                pcb = pcb->next;
            }
        }
        // Listeners are not aborted but rebound, so a null ipaddr leaves them bound to address 0.
        for (tcp_pcb *l = s.tcp_listen_pcbs; l; l = l->next) {
            if (!l->is_ipv6 && ip_addr_get4(l->local_addr) == nif->ipaddr.addr)
                ip_addr_set4(l->local_addr, new_addr);
        }
    }
    nif->ipaddr.addr = new_addr;
}

void netif_remove(netif *nif)
{
    tcpip_ctx &s = tcpip_state();
    if (!nif)
        return;
    // NETIF_UP is cleared even when the record is not on the list, in which case nothing is
    // unlinked.
    nif->flags &= static_cast<uint16_t>(~NETIF_UP);
    if (s.netif_list == nif) {
        s.netif_list = nif->next;
    } else {
        for (netif *n = s.netif_list; n; n = n->next) {
            if (n->next == nif) {
                n->next = nif->next;
                break;
            }
        }
    }
    if (s.netif_default == nif)
        s.netif_default = nullptr;
}

void netif_set_up(netif *nif)
{
    if (!(nif->flags & NETIF_UP)) {
        // Only a down-to-up transition with the link already up sets rs_count back to 3, the value
        // netif_add starts it at.
        nif->flags |= NETIF_UP;
        if (nif->flags & NETIF_LINK_UP)
            nif->rs_count = 3;
    }
}

void netif_set_default(netif *nif) { tcpip_state().netif_default = nif; }
