/*
 * STAND-IN for the closed RTC engine library (libmirovasdk), built under the
 * engine's name so that the SDK links and runs against it where the real
 * engine is not available (tests, the demo, desktop Linux). It is not the
 * vendor's engine and carries no media.
 *
 * It is a small real room client: joinRoom connects over TCP to the room
 * server named by ZR_RTC_ROOM_SERVER=host:port (tools/cloudsim runs one),
 * presents the member's credentials, relays custom commands through the
 * server and turns the server's notices into engine events, delivered on the
 * stand-in's own network thread as the real engine delivers them on its
 * threads. Camera, microphone, remote view, volume, encoding, render and
 * device-control calls have no device behind them: they are reported to the
 * server as journal lines (queued while not in a room).
 *
 * It depends on nothing inside the SDK: it is another vendor's library.
 */
#ifndef RTC_STANDIN_ZEVA_STANDIN_H
#define RTC_STANDIN_ZEVA_STANDIN_H

#include <stddef.h>

namespace zeva_standin {

/* Error codes of onError. The room server's own refusal codes (-3305 bad
 * signature, -3306 malformed entry) and the codes it raises are passed on. */
constexpr int kErrKicked = -2;           /* another member took our place, or the server kicked us */
constexpr int kErrNoServer = -3301;      /* ZR_RTC_ROOM_SERVER unset or not host:port */
constexpr int kErrUnreachable = -3302;   /* connect failed or timed out */
constexpr int kErrConnectionLost = -3303;
constexpr int kErrEntryTimeout = -3304;  /* the server did not answer the entry */
constexpr int kErrBadParams = -3316;     /* no user id, signature or room */
constexpr int kErrAlreadyInRoom = -3317; /* joinRoom while entering or in a room */

/* onExitRoom reasons besides 0 (left), 1 (kicked) and 2 (room closed). */
constexpr int kExitConnectionLost = 3;

/* Largest custom command sendRoomCommand accepts, in bytes. */
constexpr size_t kMaxCommandSize = 8192;
/* Bytes queued towards the server beyond which sendRoomCommand refuses. */
constexpr size_t kMaxQueuedBytes = 1024 * 1024;
/* Journal lines kept while not in a room; older ones are dropped. */
constexpr size_t kMaxQueuedJournal = 256;
/* Real-time bounds of a room entry. */
constexpr int kConnectTimeoutMs = 5000;
constexpr int kEntryTimeoutMs = 10000;
/* How long leaving waits for the server to close the connection. */
constexpr int kLeaveLingerMs = 500;

}  // namespace zeva_standin

#endif /* RTC_STANDIN_ZEVA_STANDIN_H */
