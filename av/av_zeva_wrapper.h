/*
 * Room adapter for call and monitoring sessions: enters and leaves the RTC
 * room of one room_channel (av_signaling_parser.h), forwards the application's
 * frames of the channel's AV channel to the engine while in the room, and
 * turns engine events into one cleanup of the channel.
 *
 * What the session module provides before entering: the room credentials
 * (sdk_app_id, user_id, user_sig, str_room_id or room_id, private_map_key),
 * channel_id, the owning session (session, with its session_type, av_type,
 * caller_id and callee_id) and a copy of its observer (observer). The adapter
 * owns the other runtime fields.
 *
 * Cleanup, on the loop that entered the room, runs once per channel when the
 * engine reports an error (the first only) or that the room was left, when
 * the remembered remote user of a VoIP or app call leaves, or when no remote
 * user entered an app-call room within 30 s. It leaves the room, tells the
 * application (app call: on_call_hangup with the caller; VoIP call: with the
 * callee; monitoring: on_monitor_end with the channel id), removes the
 * channel from its session's list and frees it, and clears the session when
 * that was its last room.
 *
 * Threads: the three functions run on the SDK loop thread. Engine events
 * arrive on the engine's threads, where they only log, set flags and post
 * tasks to that loop.
 */
#ifndef AV_AV_ZEVA_WRAPPER_H
#define AV_AV_ZEVA_WRAPPER_H

#include <stddef.h>
#include <stdint.h>

#include "av/av_signaling_parser.h"

/* Delay of the remote-user check of an app-call room. */
#define ZEVA_WRAPPER_REMOTE_USER_CHECK_MS 30000

/* Enters channel's room: 0 when the entry was requested (its outcome comes
 * as engine events); -3 null channel; -2 no engine instance, or no session
 * attached (the room is then entered but nothing is forwarded); or the
 * engine layer's refusal (-101). */
int zeva_wrapper_enter_rooms(room_channel* channel);
/* Leaves the room, stops forwarding frames, cancels the pending check and
 * cleanup tasks and detaches the session: 0, or -3 (null channel, no
 * session). The channel itself stays with its owner. */
int zeva_wrapper_exit_rooms(room_channel* channel);
/* Sends bytes to the room as command 1, reliable, not ordered: 0, -1 refused,
 * -3 null channel, -101 not in a room or null bytes. */
int zeva_wrapper_send_custom_message(room_channel* channel, const uint8_t* bytes, size_t length);

#endif /* AV_AV_ZEVA_WRAPPER_H */
