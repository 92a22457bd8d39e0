/*
 * Small utilities of the base library: encodings (Base64, hexadecimal),
 * identifiers and random numbers, byte order, clocks, a thin socket layer over
 * the platform, files and process information.
 *
 * Unless stated otherwise every function may be called from any thread.
 * Heap results are freed with HAL_Free.
 */
#ifndef NB_UTIL_H
#define NB_UTIL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "zr_api.h"

ZR_EXTERN_C_BEGIN

/* ---- Base64 (standard alphabet, "=" padding) ---- */

/* Heap text of the encoding of length bytes (terminated; "" for length 0);
 * null for null data with a non-zero length or when memory runs out. */
ZR_API char* nb_base64_encode(const void* data, size_t length);
/* Decodes length characters of padded Base64 into heap bytes (followed by a
 * zero byte not counted in *out_length). Null for input that is not a
 * multiple of 4 long, has a character outside the alphabet (white space
 * included), or padding other than one or two final "=", or when memory runs
 * out. Bits under the padding are ignored. out_length may be null. */
ZR_API uint8_t* nb_base64_decode(const char* text, size_t length, size_t* out_length);

/* ---- hexadecimal (upper case on output, either case on input) ---- */

/* Heap text of two digits per byte; "" for length 0, null on failure. */
ZR_API char* nb_hex(const void* data, size_t length);
/* Writes the digits of as many whole bytes as fit into out (capacity bytes
 * including the terminator) and terminates when capacity > 0. Returns the
 * number of digits written. */
ZR_API size_t nb_bytes2hex(const void* data, size_t length, char* out, size_t capacity);
/* All or nothing: writes 2 * length digits when capacity >= 2 * length, plus
 * a terminator only when capacity > 2 * length; otherwise writes nothing.
 * *written (may be null) receives the number of digits written. Returns 0, or
 * -1 when nothing was written (too small or invalid arguments). */
ZR_API int nb_bytes2hex2(const void* data, size_t length, char* out, size_t capacity, size_t* written);
/* Heap text of the digits of at most limit bytes, followed by "..." when the
 * data was longer. */
ZR_API char* nb_hex_with_limit(const void* data, size_t length, size_t limit);
/* Decodes the terminated text into out (capacity bytes). Returns the number of
 * bytes, or -1 for null arguments, an odd number of digits, a character that
 * is not a digit, or too little room (out is then left unspecified). */
ZR_API int nb_hex2bytes(const char* text, void* out, size_t capacity);
/* The same over text_length characters; *written (may be null) receives the
 * number of bytes. Returns 0 or -1. */
ZR_API int nb_hex2bytes2(const char* text, size_t text_length, void* out, size_t capacity, size_t* written);
/* Heap bytes decoded from the terminated text; null for invalid text. */
ZR_API uint8_t* nb_bytes(const char* text, size_t* out_length);

/* ---- identifiers and random numbers ---- */

/* Next value of a process-wide 32-bit counter, never 0 (0 is skipped when the
 * counter wraps). Used for request ids. */
ZR_API uint32_t nb_generate_global_id(void);
/* Writes 16 random bytes from nb_rand as upper-case hexadecimal with "-" after
 * the 4th, 6th, 8th and 10th byte: 36 characters and a terminator into out
 * (at least 37 bytes). Returns out, or null for null. */
ZR_API char* nb_generate_uuid(char* out);
/* The C library rand(), seeded once per process with the wall-clock
 * milliseconds. Not suitable for secrets. */
ZR_API int nb_rand(void);

/* ---- byte order: unsigned values at an unaligned byte pointer ---- */

ZR_API void Set8(void* p, uint8_t v);
ZR_API uint8_t Get8(const void* p);
ZR_API void SetBE16(void* p, uint16_t v);
ZR_API void SetBE32(void* p, uint32_t v);
ZR_API void SetBE64(void* p, uint64_t v);
ZR_API uint16_t GetBE16(const void* p);
ZR_API uint32_t GetBE32(const void* p);
ZR_API uint64_t GetBE64(const void* p);
ZR_API void SetLE16(void* p, uint16_t v);
ZR_API void SetLE32(void* p, uint32_t v);
ZR_API void SetLE64(void* p, uint64_t v);
ZR_API uint16_t GetLE16(const void* p);
ZR_API uint32_t GetLE32(const void* p);
ZR_API uint64_t GetLE64(const void* p);

/* Host to network (big-endian) order and back. */
ZR_API uint16_t nb_net_hton16(uint16_t v);
ZR_API uint32_t nb_net_hton32(uint32_t v);
ZR_API uint64_t nb_net_hton64(uint64_t v);
ZR_API uint16_t nb_net_ntoh16(uint16_t v);
ZR_API uint32_t nb_net_ntoh32(uint32_t v);
ZR_API uint64_t nb_net_ntoh64(uint64_t v);

/* Big-endian writes and reads at *cursor, which then moves past the value.
 * The caller guarantees the room. */
ZR_API void nb_write_uint8(uint8_t** cursor, uint8_t v);
ZR_API void nb_write_uint16(uint8_t** cursor, uint16_t v);
ZR_API void nb_write_uint32(uint8_t** cursor, uint32_t v);
ZR_API void nb_write_uint64(uint8_t** cursor, uint64_t v);
ZR_API void nb_write_array(uint8_t** cursor, const void* data, size_t length);
ZR_API uint8_t nb_read_uint8(const uint8_t** cursor);
ZR_API uint16_t nb_read_uint16(const uint8_t** cursor);
ZR_API uint32_t nb_read_uint32(const uint8_t** cursor);
ZR_API uint64_t nb_read_uint64(const uint8_t** cursor);
ZR_API void nb_read_array(const uint8_t** cursor, void* out, size_t length);

/* ---- clocks ---- */

/* Wall clock since 1970 in milliseconds / seconds / microseconds. */
ZR_API uint64_t nb_get_timestamp_ms(void);
ZR_API uint64_t nb_get_timestamp_s(void);
ZR_API uint64_t nb_get_timestamp_us(void);
/* Monotonic milliseconds (the platform clock, virtual time included). */
ZR_API uint64_t nb_tick_count(void);
/* The offset "not set": nb_get_ntp_timestamp_ms then follows the wall clock. */
#define NB_NTP_OFFSET_UNSET INT64_MAX
/* Stores the server time offset: server milliseconds = monotonic + offset.
 * NB_NTP_OFFSET_UNSET clears it. */
ZR_API void nb_set_ntp_offset(int64_t offset);
/* The stored offset, NB_NTP_OFFSET_UNSET until one is set. */
ZR_API int64_t nb_get_ntp_offset(void);
/* Server-corrected milliseconds: monotonic + offset once an offset is set,
 * else the wall clock. */
ZR_API uint64_t nb_get_ntp_timestamp_ms(void);
/* The same in seconds. */
ZR_API uint64_t nb_get_ntp_timestamp_s(void);

/* ---- sockets (IPv4; addresses in network order) ---- */

/* Non-blocking TCP (tcp non-zero) or UDP socket; -1 on failure. */
ZR_API int nb_socket_create(int tcp);
/* Starts a connect to addr and port (port in host order). Returns 22 for a
 * zero address, else the platform result: 0 connected, -1 failed or in
 * progress (see nb_is_io_pending). */
ZR_API int nb_socket_connect(int s, uint32_t addr, uint16_t port);
/* Bytes transferred, 0 at the end of the stream, -1 on error. */
ZR_API int nb_socket_send(int s, const void* data, size_t length);
ZR_API int nb_socket_recv(int s, void* buf, size_t size);
/* Closes s; a negative descriptor is ignored. */
ZR_API void nb_socket_close(int s);
/* True when rc is a negative result whose error means "try again later". */
ZR_API bool nb_is_io_pending(int rc);
/* The address of a dotted IPv4 text, else the first IPv4 address from the
 * platform resolver (blocking); 0 on failure. */
ZR_API uint32_t nb_net_gethostbyname(const char* host);
/* Up to max distinct addresses of host into out (a dotted text gives one);
 * returns the count, 0 on failure. Blocking. */
ZR_API int nb_net_resolve(const char* host, uint32_t* out, int max);

/* ---- files (thin wrappers over the platform; handles are C streams) ---- */

/* Opens path with an fopen mode ("a+", "rb", ...); the stream or null (the
 * platform prints why). */
ZR_API void* nb_fopen(const char* path, const char* mode);
/* 0, or -1 for a null handle or a failed close. */
ZR_API int nb_fclose(void* f);
/* Items read / written (0 for invalid arguments). */
ZR_API size_t nb_fread(void* buf, size_t size, size_t count, void* f);
ZR_API size_t nb_fwrite(const void* data, size_t size, size_t count, void* f);
/* 0, or -1 (null handle or failure). */
ZR_API int nb_fflush(void* f);
/* whence: 0 from the start, 1 from the current position, 2 from the end.
 * 0, or -1 (null handle or failure). */
ZR_API int nb_fseek(void* f, long offset, int whence);
/* Current position, -1 on failure. */
ZR_API long nb_ftell(void* f);
/* Length of the open file in bytes (position kept); -1 on failure. */
ZR_API long nb_fsize(void* f);
/* True when path exists and is a regular file / a directory. */
ZR_API bool nb_file_exists(const char* path);
ZR_API bool nb_dir_exists(const char* path);
/* 0, or -1 (null or empty path, or failure). */
ZR_API int nb_file_remove(const char* path);
/* Renames from to to: 0, or -1 (a null name or failure). */
ZR_API int nb_file_rename(const char* from, const char* to);
/* Creates every missing directory of path; 0 or -1. */
ZR_API int nb_mkdirs(const char* path);
/* The part of path after the last "/" (path itself when there is none; null
 * for null). Points into path. */
ZR_API const char* nb_file_name(const char* path);
/* The directory for application documents: "./". */
ZR_API const char* nb_document_dir(void);

/* ---- process ---- */

/* Blocks the calling thread for ms milliseconds (real time, not virtual). */
ZR_API void nb_sleep(uint32_t ms);
/* The id of the current process. */
ZR_API uint32_t nb_process_id(void);

ZR_EXTERN_C_END

#endif /* NB_UTIL_H */
