/*
 * Non-blocking TLS client driven by the message loop: resolves the host on
 * its own resolver worker (or takes a literal IPv4 address), connects a
 * non-blocking TCP socket, runs the TLS handshake through the platform TLS
 * adapter (pre-shared key or certificates), and watches the socket on the
 * message pump of the thread that called tls_client_connect. Send and
 * receive never block: they return -100 when the TLS layer has to wait, and
 * the client calls on_writable / on_readable when it may go on.
 *
 * Threads: everything runs on the loop thread that called
 * tls_client_connect, which also runs every callback. Only the reference
 * count is atomic (a pending name lookup holds a reference across threads).
 *
 * Result codes: 0 done, -100 continues asynchronously (or would block), -1
 * failure (no pump, TLS context setup, timeout task, pump attach), -101
 * already connecting or connected, -104 invalid arguments or PSK setup, -113
 * out of memory, -151 socket error / not connected / peer closed, -152 TCP
 * socket or connect failure, -155 name resolution failed, -157 TLS failure,
 * -162 connect timeout. Every failure leaves the client idle (state 0) with
 * the socket closed, except a send or receive that would block.
 */
#ifndef CORE_TLS_CLIENT_H
#define CORE_TLS_CLIENT_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* States of a client. */
#define TLS_CLIENT_IDLE 0
#define TLS_CLIENT_RESOLVING 1
#define TLS_CLIENT_TCP_CONNECTING 2
#define TLS_CLIENT_HANDSHAKING 3
#define TLS_CLIENT_CONNECTED 4

typedef struct tls_client tls_client;

/* All optional; each runs on the connecting loop with the user data given
 * to tls_client_alloc. on_connected: the handshake completed after
 * tls_client_connect returned -100. on_readable / on_writable: only while
 * connected; the socket (or the TLS layer's pending step) may go on.
 * on_error: an asynchronous failure with its code and fixed message; the
 * client is idle again when it runs. */
typedef struct tls_client_callbacks {
  void (*on_connected)(void* user_data);
  void (*on_writable)(void* user_data);
  void (*on_readable)(void* user_data);
  void (*on_error)(int code, const char* message, void* user_data);
} tls_client_callbacks;

/* A connection to open. With a PSK, its length, the identity and the
 * identity's length must all be non-zero; without one, no identity may be
 * given. The strings and bytes are only read during tls_client_connect. */
typedef struct tls_connect_params {
  const char* host;          /* name or literal IPv4 address, non-empty */
  uint16_t port;             /* non-zero, host byte order */
  const uint8_t* psk;        /* may be null */
  size_t psk_length;
  const char* psk_identity;  /* bytes, not necessarily NUL-terminated */
  size_t identity_length;
  uint32_t connect_timeout_ms; /* covers resolution, TCP and handshake; 0 = none */
} tls_connect_params;

/* New client with one reference, callbacks copied (null: none), or null
 * after logging "out of memory". Any thread. */
tls_client* tls_client_alloc(const tls_client_callbacks* callbacks, void* user_data);
/* Adds a reference; returns c. Null is ignored. Any thread. */
tls_client* tls_client_ref(tls_client* c);
/* Drops a reference; the last one runs tls_client_uninit and frees. Null is
 * ignored. */
void tls_client_unref(tls_client* c);

/* Creates the client's resolver; true on success or when already done. */
bool tls_client_init(tls_client* c);
/* Cancels a pending lookup, disconnects, frees the resolver (joining its
 * worker) and the host copy. No callback. */
void tls_client_uninit(tls_client* c);

/* Starts a connection from the calling loop thread (it must have a message
 * pump). Returns -100 when the connection goes on asynchronously (then
 * exactly one of on_connected or on_error follows), 0 when it was completed
 * within the call (no on_connected), or a negative code (see above). */
int tls_client_connect(tls_client* c, const tls_connect_params* params);
/* Cancels a pending lookup and closes the connection (close-notify when
 * connected). No callback. */
void tls_client_disconnect(tls_client* c);
/* True exactly when connected (state 4). */
bool tls_client_is_connected(const tls_client* c);
/* The state (TLS_CLIENT_*), or -1 for null. */
int tls_client_get_state(const tls_client* c);

/* Writes len bytes once. 0 with *sent > 0 (possibly fewer than len); -100
 * with *sent = 0 when the TLS layer must wait (on_writable follows); -104
 * invalid arguments; -151 not connected or the peer closed; -157 TLS or
 * socket failure; -1 pump failure. On a connected client every failure
 * except -100 closes the connection (the client is idle afterwards, and no
 * callback is made). */
int tls_client_send(tls_client* c, const void* data, size_t len, size_t* sent);
/* Reads at most cap bytes once. Results as tls_client_send, with
 * *received; -100 means no data yet (on_readable follows). */
int tls_client_receive(tls_client* c, void* buf, size_t cap, size_t* received);

#endif /* CORE_TLS_CLIENT_H */
