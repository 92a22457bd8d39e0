/*
 * JSON reading with exact integers. cJSON keeps numbers only as doubles,
 * which loses integers above 2^53 (timestamps, expiry times, versions); the
 * parser here also attaches the decimal text of every integer number to its
 * node, and the reader takes the integer from that text.
 *
 * Pure: no I/O, no clock, no globals. Any thread.
 */
#ifndef CORE_IOT_JSON_H
#define CORE_IOT_JSON_H

#include <stddef.h>
#include <stdint.h>

#include <cjson/cJSON.h>

/* Parses length bytes of text like cJSON_ParseWithLength and keeps the digits
 * of every integer number as the node's valuestring (freed by cJSON_Delete).
 * Null for a null text, invalid JSON or when memory runs out (an integer
 * without its exact text would be silently inexact, so that fails too). */
cJSON* iot_json_parse_exact(const char* text, size_t length);

/* The signed 64-bit value of a number node: its exact integer when it carries
 * one from iot_json_parse_exact, else its double truncated and saturated.
 * False (out untouched) for a null or non-number node or a null out. */
bool iot_json_read_int64(const cJSON* node, int64_t* out);

#endif /* CORE_IOT_JSON_H */
