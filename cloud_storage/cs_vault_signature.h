/*
 * Request signature of the object storage service (HMAC-SHA1 with a key
 * time), and the small encodings an upload's headers need.
 *
 *   key time    "<now>;<now + 3600>" in seconds
 *   sign key    hex HMAC-SHA1(secret key, key time)
 *   header list the signed names (lower case) joined with ";"
 *   headers     "name=" + percent-encoded value, joined with "&"
 *   http text   "put\n<path>\n\n<headers>\n"
 *   to sign     "sha1\n<key time>\n" + hex SHA-1(http text) + "\n"
 *   signature   hex HMAC-SHA1(sign key, to sign)
 * all in the byte order of the names; the result is the "Authorization"
 * value "q-sign-algorithm=sha1&q-ak=...&q-signature=...".
 *
 * Pure: no I/O, no clock, no globals. Any thread. The secret key and the
 * intermediate key never leave these functions; callers must not log the
 * Authorization value either.
 */
#ifndef CLOUD_STORAGE_CS_VAULT_SIGNATURE_H
#define CLOUD_STORAGE_CS_VAULT_SIGNATURE_H

#include <stdint.h>

#include <map>
#include <string>

/* Signed headers: lower-case names to values, ordered byte-wise by name. */
typedef std::map<std::string, std::string> cs_vault_headers;

/* Key lifetime of a signature, in seconds. */
#define CS_VAULT_KEY_TIME_S 3600

/* Letters, digits and "-._~" stay; every other byte becomes "%XX" (upper-case
 * hex). Null gives "". */
std::string cs_vault_percent_encode(const char* text);

/* Host of an endpoint: the text after "://" (or all of it) up to the first
 * "/". */
std::string cs_vault_endpoint_host(const char* endpoint);

/* Value of the "x-vault-tagging" header for a tag given as JSON text of an
 * object with string members "key" and "value": percent-encoded key, "=",
 * percent-encoded value. False (out untouched) for anything else. */
bool cs_vault_tagging(const char* tag_json, std::string* out);

/* The "Authorization" value for a PUT of path with the signed headers, valid
 * from now_s for CS_VAULT_KEY_TIME_S seconds. 0, or -1 when a digest fails. */
int cs_vault_authorization(const char* secret_id, const char* secret_key, int64_t now_s, const std::string& path,
                           const cs_vault_headers& signed_headers, std::string* out);

#endif /* CLOUD_STORAGE_CS_VAULT_SIGNATURE_H */
