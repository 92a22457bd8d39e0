/*
 * Dynamic registration: obtains the device secret of a device that only
 * knows its product id, its device name and the product secret.
 *
 * One signed HTTPS POST goes to the registration gateway
 * ("https://" + host + "/device/register"); the answer carries the device
 * secret AES-128-CBC encrypted under the first 16 bytes of the product
 * secret. One registration can be in flight at a time. The product secret,
 * the signature and the device secret never reach a log line.
 *
 * The request functions run on the SDK's "iot" loop thread, and so does the
 * result callback. The pure helpers at the end may be called from any thread.
 */
#ifndef CORE_DYNAMIC_REGISTER_H
#define CORE_DYNAMIC_REGISTER_H

#include <stddef.h>
#include <stdint.h>

#include <string>

/* Result codes besides -1 (signing, submission or cipher failure), -2 (out of
 * memory), -3 (invalid arguments) and -4 (no loop, or deinitialised during
 * the request). */
#define DYNREG_ERR_BUSY (-20)      /* another registration is in flight */
#define DYNREG_ERR_NETWORK (-21)   /* transport error, HTTP status not 2xx, or server rejection */
#define DYNREG_ERR_RESPONSE (-22)  /* malformed or unusable response */

/* Result of a registration: (0, null, device secret text) on success, else
 * (code, short fixed message, null). The texts are valid during the call
 * only; the device secret is wiped right after it returns. */
typedef void (*dynamic_register_callback_t)(int code, const char* message, void* data);

/* Marks the module initialised (idempotent). Loop thread. */
void dynamic_register_init(void);

/* Cancels a pending request (its callback then reports -4 "dynamic register
 * deinit"), releases the HTTP client, wipes the copied strings and clears the
 * in-flight flag. Loop thread. */
void dynamic_register_deinit(void);

/* Starts a registration. product_id and device_name: 1..63 characters;
 * product_secret: 16..63 characters. Returns 0 when the request was
 * submitted; the callback (required) then reports exactly once. Argument,
 * loop and busy errors (-3, -4, -20) and -2 for copying are returned without
 * calling the callback; every later failure calls it and is also returned.
 * Loop thread. */
int dynamic_register_request(const char* product_id, const char* device_name, const char* product_secret,
                             dynamic_register_callback_t callback);

/* ---- pure steps, exposed for tests ---- */

/* The unformatted JSON body {"ProductId":...,"DeviceName":...}. 0 or -2. */
int dynamic_register_build_body(const char* product_id, const char* device_name, std::string* out);

/* The string to sign: "POST", host, "/device/register", "", "HmacSha256",
 * timestamp, nonce and the lower-case hex SHA-256 of body, one per line
 * without a trailing newline. 0; -3 when it would exceed 511 bytes; -1 when
 * hashing fails. */
int dynamic_register_sign_source(const char* host, const std::string& body, uint64_t timestamp_s,
                                 uint64_t nonce, std::string* out);

/* Base64 of HMAC-SHA256(key = the secret's characters, source). 0, or the
 * crypto library's negative code (-1 when it has none). */
int dynamic_register_signature(const std::string& source, const char* product_secret, std::string* out);

/* Base64-decodes the payload, decrypts it with AES-128-CBC (key: first 16
 * bytes of the product secret) and strips the PKCS#7 padding. 0 with the
 * plain text in *plain; -22 for bad Base64, a length that is not a non-zero
 * multiple of 16 or bad padding; -1 cipher failure; -2 out of memory.
 * Intermediate plain bytes are wiped. */
int dynamic_register_decrypt(const char* payload_b64, const char* product_secret, const uint8_t iv[16],
                             std::string* plain);

/* Parses the inner payload {"encryptionType": 2, "psk": "<device secret>"}:
 * 0 with the secret (non-empty, under 256 bytes) in *device_secret, else -22. */
int dynamic_register_parse_plain(const std::string& plain, std::string* device_secret);

/* Overwrites a string's bytes with zeros and empties it. */
void dynamic_register_wipe(std::string* s);

#endif /* CORE_DYNAMIC_REGISTER_H */
