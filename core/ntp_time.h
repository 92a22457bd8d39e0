/*
 * Time synchronisation against the cloud over MQTT, without touching the
 * system clock: the module asks for the cloud's time on
 * "$sys/operation/<product id>/<device name>", measures the round trip on
 * the monotonic clock, and stores the offset between the cloud's UTC
 * milliseconds and the monotonic clock as the process-wide offset behind
 * nb_get_ntp_timestamp_ms(). It synchronises after every MQTT connect, every
 * hour afterwards, and retries 3 times 5 s apart after a failed exchange.
 *
 * Everything runs on the "iot" loop thread except ntp_time_get_ms.
 */
#ifndef CORE_NTP_TIME_H
#define CORE_NTP_TIME_H

#include <stddef.h>
#include <stdint.h>

/* Retries after a failed exchange, and the pause before each. */
#define NTP_TIME_MAX_RETRIES 3
#define NTP_TIME_RETRY_INTERVAL_MS 5000
/* Pause between regular synchronisations. */
#define NTP_TIME_SYNC_PERIOD_MS 3600000
/* How long a request waits for its reply. */
#define NTP_TIME_REQUEST_TIMEOUT_MS 5000
/* Replies slower than this are too inaccurate to use. */
#define NTP_TIME_MAX_RTT_MS 1000
/* Largest reply accepted, in bytes. */
#define NTP_TIME_MAX_RESPONSE 256

/* Creates the module and installs its MQTT state observer; starts a
 * synchronisation at once when MQTT is connected. True, also when it exists
 * already; false when the observer cannot be installed. Loop thread. */
bool ntp_time_init(void);
/* Removes the observer, cancels pending tasks, unsubscribes the reply topic
 * when subscribed and removes the module. Loop thread. */
void ntp_time_uninit(void);
/* Server time in milliseconds: 0 with *ms set; -3 for a null pointer; -30
 * when not initialised or not yet synchronised. Any thread. */
int ntp_time_get_ms(uint64_t* ms);

/* ---- pure codec ---- */

/* The request payload (34 bytes, no NUL counted). */
extern const char ntp_time_request_payload[];

/* Server receive (t1) and send (t2) times of a reply, in milliseconds.
 * "time" (seconds) gives both; "ntptime1"/"ntptime2" override them; zero or
 * negative values count as 0. 0 from parsing, -1 bad arguments or not a JSON
 * object, -2 t1 or t2 is 0, -3 a time that is not finite or not below 2^63
 * ms. */
int ntp_time_codec_parse_response(const char* data, size_t length, uint64_t* t1, uint64_t* t2);

/* Server UTC at receipt: (t1 + t2 + rtt) / 2, computed without overflow. */
uint64_t ntp_time_accurate_utc(uint64_t t1, uint64_t t2, uint64_t rtt);

#endif /* CORE_NTP_TIME_H */
