// Internal helpers of the socket part of the platform layer.
#pragma once

#include <stdint.h>

struct addrinfo;

// Copies the IPv4 addresses of a resolver result into `addrs` in list order:
// at most `max`, each address once, skipping 0.0.0.0 and 255.255.255.255.
// Returns the number stored.
int hal_collect_ipv4(const struct addrinfo* list, uint32_t* addrs, int max);
