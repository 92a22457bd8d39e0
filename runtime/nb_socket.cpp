// Thin socket layer over the platform: non-blocking creation, connect with a
// host-order port, and name lookups that accept dotted IPv4 text directly.
#include "nb_util.h"
#include "zr_hal.h"

namespace {
// A dotted IPv4 text, or 0. "255.255.255.255" is not a usable peer and is
// left to the resolver like any other name.
uint32_t dotted_address(const char* host) {
  uint32_t addr = HAL_str2addr(host);
  return addr == 0xFFFFFFFFu ? 0 : addr;
}
}  // namespace

extern "C" {

int nb_socket_create(int tcp) {
  int s = HAL_socket_create(tcp ? 0 : 1);
  if (s < 0) {
    HAL_Printf("[ZEVA][net] HAL_socket_create() failed\n");
    return -1;
  }
  if (HAL_set_block(s, 0) < 0) {
    HAL_Printf("[ZEVA][net] set nonblock FAILED|fd:%d\n", s);
    HAL_close(s);  // the descriptor would otherwise leak
    return -1;
  }
  return s;
}

int nb_socket_connect(int s, uint32_t addr, uint16_t port) {
  if (addr == 0) return 22;
  return HAL_connect(s, addr, nb_net_hton16(port));
}

int nb_socket_send(int s, const void* data, size_t length) { return HAL_send(s, data, length); }

int nb_socket_recv(int s, void* buf, size_t size) { return HAL_recv(s, buf, size); }

void nb_socket_close(int s) {
  if (s >= 0) HAL_close(s);
}

bool nb_is_io_pending(int rc) { return HAL_is_io_pending(rc); }

uint32_t nb_net_gethostbyname(const char* host) {
  if (!host || !*host) return 0;
  uint32_t addr = dotted_address(host);
  if (addr) return addr;
  return HAL_gethostbyname(host, &addr) == 0 ? addr : 0;
}

int nb_net_resolve(const char* host, uint32_t* out, int max) {
  if (!host || !*host || !out || max <= 0) return 0;
  uint32_t addr = dotted_address(host);
  if (addr) {
    out[0] = addr;
    return 1;
  }
  return HAL_resolve_domain(host, out, max);
}

}  // extern "C"
