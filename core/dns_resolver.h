/*
 * Name resolver with its own worker thread. The platform resolver blocks, so
 * lookups run on the worker ("dns_resolver") and each answer is posted as a
 * task to the message loop of the thread that made the first request; the
 * result callback therefore always runs on that loop, never on the worker.
 *
 * Lifecycle: alloc (zero-filled) -> init (starts the worker) -> requests ->
 * uninit (stops the worker) -> free. init, request, cancel, uninit and free
 * are meant for the owning loop thread; cancel and request lock internally
 * and are safe from any thread once init has returned. Nothing here waits
 * for a lookup in progress, however long the platform resolver takes.
 */
#ifndef CORE_DNS_RESOLVER_H
#define CORE_DNS_RESOLVER_H

#include <stdbool.h>
#include <stdint.h>

#include "nb_list.h"

/* Most addresses one answer carries. */
#define DNS_RESOLVER_MAX_ADDRS 8
/* Most requests queued or being resolved at once. */
#define DNS_RESOLVER_MAX_REQUESTS 16

typedef struct dns_resolver dns_resolver;

/* Result of one request, on the result loop: the request id, the error (0
 * ok, -4 "canceled", -104 "invalid host" when every host string was empty,
 * -155 "dns resolve failed"), a fixed message, and the IPv4 addresses in the
 * platform's byte order (count 0 on failure; the array lives until the
 * callback returns). */
typedef void (*dns_result_cb)(uint32_t request_id, int error, const char* message, const uint32_t* addrs,
                              uint32_t count, void* user_data);
/* Disposes of a request's user data; called exactly once per accepted or
 * refused request, whether or not the result callback ran. */
typedef void (*dns_release_fn)(void* user_data);

/* Zero-filled resolver, or null after logging "out of memory". */
dns_resolver* dns_resolver_alloc(void);
/* Creates the lock and the queue and starts the worker. True on success or
 * when already initialised; false (everything undone) on failure. */
bool dns_resolver_init(dns_resolver* r);
/* Queues a lookup of hosts (a list of C strings; the request takes its own
 * reference). Hosts are tried in order and the first that yields addresses
 * wins. Returns the request id (never 0), or 0 when refused: null resolver,
 * hosts or callback, resolver not running, no message loop on the calling
 * thread, out of memory, or DNS_RESOLVER_MAX_REQUESTS outstanding. A refused
 * request has had release(user_data) called before the return. The first
 * request fixes the result loop to the calling thread's loop. */
uint32_t dns_resolver_request(dns_resolver* r, nb_dlist_t* hosts, dns_result_cb callback, void* user_data,
                              dns_release_fn release);
/* Cancels a queued or running request; 0 and unknown ids are ignored. A
 * request with a release function ends without a result; one without gets
 * the result -4 "canceled". A running lookup is only marked and ends when the
 * platform resolver returns. */
void dns_resolver_cancel(dns_resolver* r, uint32_t request_id);
/* Stops the worker and drops every queued request without a result (release
 * functions still run, on the calling thread). A lookup in progress is
 * abandoned, not waited for: its release runs here too, and its answer is
 * dropped when the platform resolver returns, after which the old worker
 * ends by itself. An idle worker is joined. The resolver can be initialised
 * again at once. Null is ignored. */
void dns_resolver_uninit(dns_resolver* r);
/* dns_resolver_uninit, then frees. Null is ignored. */
void dns_resolver_free(dns_resolver* r);

#endif /* CORE_DNS_RESOLVER_H */
