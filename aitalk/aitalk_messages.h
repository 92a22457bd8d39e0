/*
 * AI talk message formats: the "start_conversation" request and its reply,
 * "stop_conversation", the "user_call" push, and the room messages exchanged
 * with the agent (its texts, states, call requests, metrics and errors in;
 * chat text and interrupt out). Also the contacts a conversation request
 * carries.
 *
 * Pure: no MQTT, no loop, no clock; times and counters come in as
 * arguments. Any thread may call any function; a record must not be shared
 * between threads while one of them writes it. Contacts are reference
 * counted with atomic counts, so they may be released from any thread.
 */
#ifndef AITALK_AITALK_MESSAGES_H
#define AITALK_AITALK_MESSAGES_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_iot_aitalk.h"
#include "zr_iot_av.h"

/* ---- contacts ---- */

/* A contact the agent may ask the device to call: copies of the three
 * texts (each may be null). */
typedef struct aitalk_contact {
  volatile int32_t ref_count;
  char* user_id;
  char* user_name;
  char* avatar_url;
} aitalk_contact;

/* New contact with one reference, or null without memory. */
aitalk_contact* aitalk_contact_alloc(const char* user_id, const char* user_name, const char* avatar_url);
/* Null is ignored; ref returns contact. */
aitalk_contact* aitalk_contact_ref(aitalk_contact* contact);
void aitalk_contact_unref(aitalk_contact* contact);

/* A list of contacts, reference counted; it owns one reference to each. */
typedef struct aitalk_contact_list {
  volatile int32_t ref_count;
  uint32_t count;
  aitalk_contact** items;
} aitalk_contact_list;

/* A new list (one reference) with a new contact per entry, or null for a
 * null array or when any cannot be made. */
aitalk_contact_list* convert_contact_list(const zr_iot_contact_s* contacts, uint32_t count);
aitalk_contact_list* aitalk_contact_list_ref(aitalk_contact_list* list);
void aitalk_contact_list_unref(aitalk_contact_list* list);
/* Writes up to max entries pointing at the list's texts; returns how many.
 * The entries are valid while the list is. */
uint32_t aitalk_contact_list_to_array(const aitalk_contact_list* list, zr_iot_contact_s* out, uint32_t max);

/* ---- names and numbers ---- */

/* The transport name of conversations: "zeva". */
const char* aitalk_channel_name(void);
/* "pcm", "aac", "opus", "g722" for 1..4, else "unknown". */
const char* aitalk_audio_codec_name(uint32_t codec);
/* The RTC engine's codec number of a conversation codec: AAC 1, Opus 2,
 * G.722 3; anything else 0. */
int aitalk_iot_to_zeva_codec(uint32_t codec);

/* ---- MQTT messages ---- */

/* The start of a conversation: a new unformatted JSON text (HAL_Malloc; the
 * caller frees it) for the agent and audio of config and the contacts
 * (entries without user id or user name are left out). tick is the
 * monotonic time that makes the client token. Null when
 * prompt_variables_json is not JSON ("parse prompt variables failed") or
 * without memory. */
char* aitalk_build_start_conversation(const zr_iot_aitalk_config* config, const zr_iot_contact_s* contacts,
                                      uint32_t count, uint32_t tick);
/* The end of a conversation: a new JSON text (HAL_Malloc), reason left out
 * when null or empty; null without session id or memory. */
char* aitalk_build_stop_conversation(const char* session_id, const char* reason, uint32_t tick);

/* What the cloud answers a start with: the conversation's identity and the
 * RTC room credentials. */
typedef struct aitalk_start_reply {
  char trace_id[129];
  char session_id[129];
  char task_id[129];
  char room_id[129];
  uint32_t sdk_app_id;
  char user_id[129];
  char user_sig[1025];
  char private_map_key[1025];
  char robot_user_id[129];
  char region[17];
  char message[129];
} aitalk_start_reply;

/* Reads a "start_conversation_reply" into reply (zeroed first). 0 when the
 * conversation was set up with complete room credentials; -1 for a
 * malformed reply or incomplete credentials; for a refusal the code the
 * application sees (-201 .. -205, -7, else -1). */
int aitalk_parse_start_reply(const cJSON* root, aitalk_start_reply* reply);

/* Reads a "user_call" push: true with the pointers into root when "params"
 * is an object; user_id and user_name may be null. */
bool aitalk_parse_user_call(const cJSON* root, const char** user_id, const char** user_name);

/* ---- room messages ---- */

enum {
  AITALK_MESSAGE_NONE = 0,
  AITALK_MESSAGE_TEXT = 1,
  AITALK_MESSAGE_STATE = 2,
  AITALK_MESSAGE_CALL = 3,
  AITALK_MESSAGE_METRIC = 4,
  AITALK_MESSAGE_ERROR = 5,
};

/* Texts kept per parsed message, terminators included. */
#define AITALK_MESSAGE_SCRATCH_SIZE 2048

/* One parsed room message. The texts point into the record's scratch area
 * (never null once the kind is set; cut so that all fit), so they are valid
 * as long as the record is and until the next parse into it. */
typedef struct aitalk_message {
  int kind; /* AITALK_MESSAGE_* */
  union {
    struct {
      const char* text;
      size_t length;
      const char* start_time;
      const char* end_time;
      const char* round_id;
      bool end;        /* the end of an utterance */
      bool from_robot; /* sent by the agent */
    } text;
    struct {
      const char* round_id;
      uint64_t timestamp;
      int state; /* 1..5 */
    } state;
    struct {
      const char* user_id;
      const char* user_name;
    } call;
    struct {
      const char* metric;
      double value;
      const char* round_id;
    } metric;
    struct {
      int code; /* the application's code: -206, -207, -208 or -1 */
      const char* message;
      size_t length;
      const char* round_id;
    } error;
  } u;
  size_t scratch_used;
  char scratch[AITALK_MESSAGE_SCRATCH_SIZE];
} aitalk_message;

/* Parses the room message bytes[0..size) into out. 0 with out->kind set,
 * or AITALK_MESSAGE_NONE for a type that is not the agent's or a state
 * outside 1..5; -3 for a null argument or no bytes; -1 for text that is not
 * a JSON object with a number "type", or a known type lacking what it
 * must carry. robot_user_id (may be null) tells the agent's texts apart. */
int aitalk_parse_message(const char* robot_user_id, const void* bytes, size_t size, aitalk_message* out);

/* A chat text for the agent, printed into out with its terminator. 0; -3
 * for a null argument or an empty sender, receiver or text; -2 when the
 * JSON cannot be made; -1 when it does not fit out_size. */
int aitalk_create_chat_text_message(char* out, size_t out_size, const char* sender, const char* receiver,
                                    const char* id, const char* text, uint64_t timestamp_ms, const char* task_id);
/* An interrupt of the agent's speech; results as the chat text. */
int aitalk_create_interrupt_message(char* out, size_t out_size, const char* sender, const char* receiver,
                                    const char* id, uint64_t timestamp_ms, const char* task_id);

#endif /* AITALK_AITALK_MESSAGES_H */
