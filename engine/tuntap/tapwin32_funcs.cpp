/*
 * Parses a colon-separated TUN specification into a component id, a connection name and three
 * dotted IPv4 addresses, and finds a device among the TUN links of a netlink dump.
 * tapwin32_parse_tun_spec splits the text into five fields with split_spec and reads the last
 * three with tapwin32_parse_ipv4. When it fails, it frees every string it does not hand back.
 */
#include "engine/tuntap/tapwin32_funcs.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "platform/netlink/Netlink.h"

int split_spec(int num, const char *text, char **out)
{
    int made = 0;
    const char *cur = text;
    // Only the first num - 1 fields need a ':' after them. For example, num 5 and "a:b:c:d:e:f"
    // give "a", "b", "c", "d" and a last part "e:f".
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
// Frees only the parts made so far. out still holds the freed pointers, so a caller must not use
// it after a 0.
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
        // Each part must be one to three digits. "1..2.3" and "0001.2.3.4" fail, and "010" is read
        // as decimal 10.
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
        // The four bytes are copied in text order, which is network order on any host.
        memcpy(&out_addrs[i], b, 4);
    }
    // The three address strings are freed on both paths. The component and the name survive only
    // on success, and the caller then owns them.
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

int tapwin32_find_device(const char *device_component_id, const char *device_name,
                         char (*device_path)[TAPWIN32_MAX_REG_SIZE])
{
    // Only our TUN driver answers to the component id.
    if (strcmp(device_component_id, TAPWIN32_COMPONENT_ID) != 0) {
        return 0;
    }
    // An empty connection name names no device (null asks for the first).
    if (device_name && !*device_name) {
        return 0;
    }
    platform::Netlink nl;
    std::vector<platform::LinkInfo> links;
    if (!nl.IsOpen() || nl.DumpLinks(&links) != 0) {
        fprintf(stderr, "tapwin32_find_device: Error opening adapter key\n");
        return 0;
    }
    // The first link is taken whose kind is tun, whose alias matches when a name is given, and
    // whose name fits device_path.
    for (const platform::LinkInfo &link : links) {
        if (link.kind != "tun") {
            continue;
        }
        // Exact, case-sensitive match of the connection name.
        if (device_name && link.alias != device_name) {
            continue;
        }
        // A name of 256 or more characters leaves no room for the terminator in device_path, so
        // that link is skipped.
        if (link.name.size() >= TAPWIN32_MAX_REG_SIZE) {
            continue;
        }
        strcpy(*device_path, link.name.c_str());
        return 1;
    }
    return 0;
}
