// Device string parsing and device look-up for BTap. Messages go to
// standard error as "<function>: <message>". The component id stands for
// our TUN driver; the device is found among the TUN interfaces of the
// calling thread's network namespace by its alias (the connection name).
#pragma once

#include <stdint.h>

#define TAPWIN32_COMPONENT_ID "tap0901"
#define TAPWIN32_MAX_REG_SIZE 256

// Splits text into num parts at ':'; the last part is the whole rest.
// On success out[0..num-1] are heap strings (free()). Returns 1/0.
int split_spec(int num, const char *text, char **out);
// "component:name:address:network:mask"; out_addrs holds address, network,
// mask in network order. On success *out_component and *out_name are heap
// strings. Returns 1/0.
int tapwin32_parse_tun_spec(const char *text, char **out_component, char **out_name, uint32_t out_addrs[3]);
// Parses a dotted IPv4 text into network-order bytes. Returns 1/0.
int tapwin32_parse_ipv4(const char *text, uint8_t out[4]);
// Finds the device (interface name in device_path, < 256 characters).
// name null: the first TUN interface; an empty name finds none. Returns 1
// found, 0 not.
int tapwin32_find_device(const char *device_component_id, const char *device_name,
                         char (*device_path)[TAPWIN32_MAX_REG_SIZE]);
