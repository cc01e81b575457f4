#include "engine/tuntap/tapwin32_funcs.h"

#include <errno.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int split_spec(int num, const char *text, char **out)
{
    int made = 0;
    const char *cur = text;
    for (int i = 0; i < num - 1; i++) {
        const char *sep = strchr(cur, ':');
        if (!sep) {
            fprintf(stderr, "split_spec: missing separator number %d\n", i + 1);
            goto fail;
        }
        out[i] = strndup(cur, (size_t)(sep - cur));
        if (!out[i]) {
            fprintf(stderr, "split_spec: b_strdup_bin failed\n");
            goto fail;
        }
        made++;
        cur = sep + 1;
    }
    out[num - 1] = strdup(cur);
    if (!out[num - 1]) {
        fprintf(stderr, "split_spec: b_strdup_bin failed\n");
        goto fail;
    }
    return 1;
fail:
    for (int i = 0; i < made; i++) {
        free(out[i]);
    }
    return 0;
}

int tapwin32_parse_ipv4(const char *text, uint8_t out[4])
{
    const char *cur = text;
    for (int part = 0; part < 4; part++) {
        const char *end = cur;
        while (*end && *end != '.') {
            end++;
        }
        size_t len = (size_t)(end - cur);
        if (len < 1 || len > 3) {
            return 0;
        }
        unsigned value = 0;
        for (size_t i = 0; i < len; i++) {
            if (cur[i] < '0' || cur[i] > '9') {
                return 0;
            }
            value = value * 10 + (unsigned)(cur[i] - '0');
        }
        if (value > 255) {
            return 0;
        }
        out[part] = (uint8_t)value;
        if (part < 3) {
            if (*end != '.') {
                return 0;
            }
            cur = end + 1;
        } else if (*end != '\0') {
            return 0;
        }
    }
    return 1;
}

int tapwin32_parse_tun_spec(const char *text, char **out_component, char **out_name, uint32_t out_addrs[3])
{
    char *parts[5];
    if (!split_spec(5, text, parts)) {
        return 0;
    }
    int ok = 1;
    for (int i = 0; i < 3; i++) {
        uint8_t b[4];
        if (!tapwin32_parse_ipv4(parts[2 + i], b)) {
            ok = 0;
            break;
        }
        memcpy(&out_addrs[i], b, 4);
    }
    for (int i = 2; i < 5; i++) {
        free(parts[i]);
    }
    if (!ok) {
        free(parts[0]);
        free(parts[1]);
        return 0;
    }
    *out_component = parts[0];
    *out_name = parts[1];
    return 1;
}


// Walks the attributes of one RTM_NEWLINK message.
static void parse_link(struct nlmsghdr *h, char *name, size_t name_size, char *alias, size_t alias_size, int *is_tun)
{
    struct ifinfomsg *ifi = (struct ifinfomsg *)NLMSG_DATA(h);
    int len = (int)h->nlmsg_len - (int)NLMSG_LENGTH(sizeof(*ifi));
    name[0] = alias[0] = '\0';
    *is_tun = 0;
    for (struct rtattr *a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
        size_t plen = RTA_PAYLOAD(a);
        if (a->rta_type == IFLA_IFNAME && plen < name_size) {
            memcpy(name, RTA_DATA(a), plen);
            name[plen] = '\0';
        } else if (a->rta_type == IFLA_IFALIAS && plen < alias_size) {
            memcpy(alias, RTA_DATA(a), plen);
            alias[plen] = '\0';
        } else if (a->rta_type == IFLA_LINKINFO) {
            int ilen = (int)plen;
            for (struct rtattr *b = (struct rtattr *)RTA_DATA(a); RTA_OK(b, ilen); b = RTA_NEXT(b, ilen)) {
                if (b->rta_type == IFLA_INFO_KIND && RTA_PAYLOAD(b) >= 3 &&
                    strncmp((const char *)RTA_DATA(b), "tun", 3) == 0) {
                    *is_tun = 1;
                }
            }
        }
    }
}

int tapwin32_find_device(const char *device_component_id, const char *device_name,
                         char (*device_path)[TAPWIN32_MAX_REG_SIZE])
{
    // Only our TUN driver answers to the component id.
    if (strcmp(device_component_id, TAPWIN32_COMPONENT_ID) != 0) {
        return 0;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        fprintf(stderr, "tapwin32_find_device: Error opening adapter key\n");
        return 0;
    }
    struct {
        struct nlmsghdr h;
        struct ifinfomsg i;
    } req;
    memset(&req, 0, sizeof(req));
    req.h.nlmsg_len = NLMSG_LENGTH(sizeof(req.i));
    req.h.nlmsg_type = RTM_GETLINK;
    req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.h.nlmsg_seq = 1;
    req.i.ifi_family = AF_UNSPEC;
    if (send(fd, &req, req.h.nlmsg_len, 0) < 0) {
        fprintf(stderr, "tapwin32_find_device: Error opening adapter key\n");
        close(fd);
        return 0;
    }
    int found = 0;
    int done = 0;
    char buf[32768];
    while (!done) {
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        unsigned int left = (unsigned int)n;
        for (struct nlmsghdr *h = (struct nlmsghdr *)buf; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                done = 1;
                break;
            }
            if (h->nlmsg_type != RTM_NEWLINK || found) {
                continue;
            }
            char name[64], alias[TAPWIN32_MAX_REG_SIZE];
            int is_tun;
            parse_link(h, name, sizeof(name), alias, sizeof(alias), &is_tun);
            if (!is_tun) {
                continue;
            }
            // Exact, case-sensitive match of the connection name.
            if (device_name && strcmp(alias, device_name) != 0) {
                continue;
            }
            if (strlen(name) >= TAPWIN32_MAX_REG_SIZE) {
                continue;
            }
            strcpy(*device_path, name);
            found = 1;
        }
    }
    close(fd);
    return found;
}
