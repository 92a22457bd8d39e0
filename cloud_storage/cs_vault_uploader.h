/*
 * Object storage uploads: signed HTTPS PUT requests with the temporary
 * credentials of a bucket.
 *
 *   file uploader     one object whose bytes are known in advance
 *                     (initialisation segments, pictures; "image/jpeg");
 *   chunked uploader  one object of unknown length, streamed with chunked
 *                     transfer encoding, one HTTP chunk per piece handed to
 *                     it and at most one piece in flight (media segments;
 *                     "video/mpg").
 *
 * Each upload ends with exactly one on_complete(code, message, user): 0 "OK"
 * for a 2xx reply; -1 with the status text (or "upload failed") for any
 * other status; a transport error below -1 passed through with the client's
 * message; -4 "upload canceled" after cancel. Uploaders never retry.
 *
 * Threads: an uploader is used from one loop thread, its owner's; every
 * callback arrives on that loop (the HTTP client's worker posts them). ref
 * and unref may be called from any thread; the last unref must happen on
 * the owner's loop thread. Releasing cancels nothing the owner has not
 * cancelled, but nothing is reported afterwards.
 *
 * Secrets (secret key, token, signature) never reach a log line.
 */
#ifndef CLOUD_STORAGE_CS_VAULT_UPLOADER_H
#define CLOUD_STORAGE_CS_VAULT_UPLOADER_H

#include <stddef.h>
#include <stdint.h>

#include "cloud_storage/cs_signaling_message.h"

/* Result codes besides 0 and the HTTP client's own (send_chunk). */
#define CS_VAULT_ERR_SUBMIT (-1)     /* the request could not be submitted */
#define CS_VAULT_ERR_STATE (-3)      /* already running; or not running / no request */
#define CS_VAULT_ERR_CANCELED (-4)   /* on_complete after cancel */
#define CS_VAULT_ERR_IN_FLIGHT (-101) /* a chunk is already in flight */
#define CS_VAULT_ERR_ARGUMENT (-104) /* null uploader, empty name or body, null data */
#define CS_VAULT_ERR_RESOURCE (-112) /* HTTP client, header map or URL could not be made */

/* What to upload where; copied by the set-params calls. */
typedef struct cs_upload_params {
  cs_bucket_info bucket;
  char object_name[256]; /* appended to bucket.path_prefix */
  char product_id[64];
  char device_name[64];
  uint8_t channel_id;
  const uint8_t* data; /* file uploader only: the body, copied */
  size_t data_size;
} cs_upload_params;

typedef void (*cs_vault_complete_cb)(int code, const char* message, void* user);
typedef void (*cs_vault_progress_cb)(uint32_t sent, uint32_t total, void* user);
typedef void (*cs_vault_ready_cb)(int code, void* user);
/* One piece was written (status 0) or dropped with the upload's failure code. */
typedef void (*cs_vault_chunk_sent_cb)(const void* data, uint32_t size, int status, void* user);

typedef struct cs_vault_file_uploader cs_vault_file_uploader;
typedef struct cs_vault_chunked_uploader cs_vault_chunked_uploader;

/* ---- file uploader ---- */

/* New uploader with one reference; null without memory. */
cs_vault_file_uploader* cs_vault_file_uploader_alloc(void);
cs_vault_file_uploader* cs_vault_file_uploader_ref(cs_vault_file_uploader* u);
void cs_vault_file_uploader_unref(cs_vault_file_uploader* u);
/* Copies p, and its body when data and data_size are set. 0, -104 for null
 * arguments, -112 without memory for the body. */
int cs_vault_file_uploader_set_params(cs_vault_file_uploader* u, const cs_upload_params* p);
/* on_progress may be null; on_complete is needed before start. */
void cs_vault_file_uploader_set_callback(cs_vault_file_uploader* u, cs_vault_progress_cb on_progress,
                                         cs_vault_complete_cb on_complete, void* user);
/* Submits the PUT: 0 (on_complete follows), -3 already running, -104 no name,
 * no body or no on_complete, -112 resources, -1 refused by the client. */
int cs_vault_file_uploader_start(cs_vault_file_uploader* u);
/* While running: cancels; on_complete follows with -4 "upload canceled". */
void cs_vault_file_uploader_cancel(cs_vault_file_uploader* u);

/* ---- chunked uploader ---- */

cs_vault_chunked_uploader* cs_vault_chunked_uploader_alloc(void);
cs_vault_chunked_uploader* cs_vault_chunked_uploader_ref(cs_vault_chunked_uploader* u);
void cs_vault_chunked_uploader_unref(cs_vault_chunked_uploader* u);
/* Copies p (its data is ignored). 0 or -104. */
int cs_vault_chunked_uploader_set_params(cs_vault_chunked_uploader* u, const cs_upload_params* p);
/* on_ready and on_complete are needed before start. */
void cs_vault_chunked_uploader_set_callback(cs_vault_chunked_uploader* u, cs_vault_ready_cb on_ready,
                                            cs_vault_complete_cb on_complete, void* user);
/* Opens the chunked PUT; on_ready(0) follows once pieces can be sent. Codes
 * as for the file uploader. */
int cs_vault_chunked_uploader_start(cs_vault_chunked_uploader* u);
/* Hands one piece (kept by the caller until on_chunk_sent). 0; -104 missing
 * argument; -3 not running; -101 a piece in flight; else the HTTP client's
 * refusal. */
int cs_vault_chunked_uploader_send(cs_vault_chunked_uploader* u, const void* data, uint32_t size,
                                   cs_vault_chunk_sent_cb on_chunk_sent);
/* Ends the body; on_complete follows with the server's verdict. 0, -104, -3
 * without request, else the HTTP client's refusal. */
int cs_vault_chunked_uploader_finish(cs_vault_chunked_uploader* u);
/* While running: cancels; on_complete follows with -4 "upload canceled". */
void cs_vault_chunked_uploader_cancel(cs_vault_chunked_uploader* u);

#endif /* CLOUD_STORAGE_CS_VAULT_UPLOADER_H */
