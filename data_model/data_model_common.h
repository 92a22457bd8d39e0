/*
 * Shared pieces of the data model: data item copies and releases, the
 * conversion between items and JSON, client tokens, exact 64-bit integers in
 * JSON text and the bounded printing of outgoing messages.
 *
 * Everything here is pure (no loop, no globals besides the id generator and
 * the clock used by the client token), so any thread may call it. Item
 * strings are allocated with HAL_Malloc.
 */
#ifndef DATA_MODEL_DATA_MODEL_COMMON_H
#define DATA_MODEL_DATA_MODEL_COMMON_H

#include <cjson/cJSON.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_iot_data_model.h"

/* Largest outgoing message, terminator included. */
#define DATA_MODEL_MAX_MESSAGE_SIZE 5120
/* Client token field: at most 63 characters and the terminator. */
#define DATA_MODEL_TOKEN_SIZE 64
/* Status text read from replies: at most 255 characters. */
#define DATA_MODEL_STATUS_SIZE 256

/* Heap copy of s (HAL_Malloc), or null for null s or without memory. */
char* data_model_strdup(const char* s);

/* Copies data_id, type and value (strings duplicated; a null string stays
 * null). 0; -1 for a null argument or a failed duplication (nothing is left
 * allocated in dst). A type above 5 is logged and copied without its value. */
int data_model_copy_data_item(data_model_data_item_t* dst, const data_model_data_item_t* src);
/* Copies count items into dst; on the first failure frees what was copied.
 * 0; -1 for null arrays, count below 1 or a failed copy. */
int data_model_copy_data_item_nums(data_model_data_item_t* dst, const data_model_data_item_t* src, int count);
/* New array holding deep copies of count items, or null. */
data_model_data_item_t* data_model_dup_data_items(const data_model_data_item_t* src, int count);
/* Frees the item's data_id and string value and zeroes it. Null ignored. */
void data_model_release_data_item(data_model_data_item_t* item);
/* Releases count items and frees the array. Null ignored. */
void data_model_free_data_items(data_model_data_item_t* items, int count);

/* New JSON value for the item: bool as 0/1, numbers, a string ("" for
 * null), null for an unknown type. Null without memory or for a null item. */
cJSON* data_model_value_to_cjson(const data_model_data_item_t* item);
/* Adds one member per item, keyed by data_id ("" for null), to object. True
 * when every member was added. */
bool data_model_add_items_to_object(cJSON* object, const data_model_data_item_t* items, int count);
/* Items for the members of a JSON object with at least one member, in
 * document order, or null with *count 0. */
data_model_data_item_t* create_data_items_from_json(const cJSON* object, int* count);

/* Writes "<global id>-<wall-clock ms>" into buffer (at most size bytes with
 * the terminator). */
void data_model_generate_client_token(char* buffer, size_t size);

/* Adds member key with the exact decimal digits of value. True when added. */
bool data_model_add_uint64(cJSON* object, const char* key, uint64_t value);
/* Reads the number of the first top-level member key of the JSON object in
 * text[0..length) as an exact unsigned 64-bit integer. Non-negative integer
 * digits are taken exactly (saturating at the largest value); other number
 * forms go through their double value, clamped to the unsigned range. False
 * when the member is absent or not a number. The text must already have
 * parsed as JSON. */
bool data_model_read_uint64(const char* text, size_t length, const char* key, uint64_t* value);

/* Prints root as compact JSON into buffer. 0; -1 when it does not fit into
 * size bytes with the terminator or printing failed. */
int data_model_print_json(const cJSON* root, char* buffer, size_t size);
/* Copies the string member key of object into out (truncated to size - 1
 * characters); "" when absent or not a string. */
void data_model_read_string(const cJSON* object, const char* key, char* out, size_t size);

/* A "report_reply" or "event_reply" from the cloud. */
typedef struct {
  char client_token[DATA_MODEL_TOKEN_SIZE];
  bool has_code; /* "code" is a number */
  int code;      /* its value (a fraction other than 0 counts as 1); -1 without one */
  char status[DATA_MODEL_STATUS_SIZE];
} data_model_reply_t;

/* Reads "clientToken", "code" and "status" of a parsed reply. */
void data_model_parse_reply(const cJSON* root, data_model_reply_t* reply);

/* Parses payload[0..length) as JSON (a private NUL-terminated copy). Null
 * for an empty payload, without memory or when it does not parse; *error_at
 * then holds the parser's position (or "" when there is none). */
cJSON* data_model_parse_payload(const uint8_t* payload, size_t length, char* error_at, size_t error_size);

#endif /* DATA_MODEL_DATA_MODEL_COMMON_H */
