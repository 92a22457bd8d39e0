/*
 * Implements two upload objects over a shared vault_core: a file uploader that PUTs a body it
 * holds in one request, and a chunked uploader that opens a chunked PUT and is fed one piece at a
 * time. set_params copies target and credentials, set_callback stores the owner's callbacks, and
 * start signs headers, builds the URL and submits to an HTTP client created on first use, with the
 * core as user pointer. The client's callbacks check the released flag and the current request id
 * before reporting anything. refs counts owners, holds counts owners plus accepted requests, and
 * the memory goes only when holds reaches zero.
 */
#include "cloud_storage/cs_vault_uploader.h"

#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cloud_storage/cs_vault_signature.h"
#include "core/iot_logger.h"
#include "nb_http_client.h"
#include "nb_util.h"

namespace {

const char* const kSrc = "cs_vault_uploader";

// Values of vault_core::state: kRunning from an accepted submission until cancel or completion,
// kCancelled while the cancelled request's completion is still owed, kDone once a completion has
// been reported.
enum { kIdle = 0, kRunning = 1, kDone = 2, kCancelled = 3 };

}  // namespace

/* What both uploaders share; HTTP callbacks get the core as their user
 * pointer. */
struct vault_core {
  // Set only by cs_vault_chunked_uploader_alloc; selects the derived type destroy deletes and the
  // chunked branches of start, build_request and the callbacks.
  bool chunked = false;
  /* Owners' references; the last one marks the uploader released. */
  std::atomic<int> refs{1};
  /* Owners (one for all of them) plus one per submitted request until its
   * completion has run: the memory lives until all have gone, so the
   * client's late callbacks never touch freed memory. */
  std::atomic<int> holds{1};
  // Set by the last unref before the HTTP client is freed; from then on callbacks only drop their
  // holds.
  std::atomic<bool> released{false};
  // Created by the first start and reused by later ones; freed only by the last unref.
  nb_http_client* http = nullptr;
  cs_upload_params params{};
  // Filled by set_params only when the new name is non-empty, so an empty name keeps the previous
  // one; start rejects an empty value with -104.
  std::string object_name;
  const char* content_type = "";
  int state = kIdle;
  // The request whose callbacks count; 0 means none, which is also what the client returns for a
  // refused submission.
  uint32_t request_id = 0;
  /* The cancelled request whose completion still owes the -4. */
  uint32_t cancelled_id = 0;
  cs_vault_complete_cb on_complete = nullptr;
  void* user = nullptr;
};

struct cs_vault_file_uploader : vault_core {
  // Copied from the caller by set_params and copied again into an nb buffer at each start, so a
  // restart sends the same bytes.
  std::vector<uint8_t> body;
  cs_vault_progress_cb on_progress = nullptr;
};

struct cs_vault_chunked_uploader : vault_core {
  // True from send until the piece's callback, the completion, a finish without request, or a
  // cancel; a second send meanwhile gets -101.
  bool in_flight = false;
  // Cleared before it is invoked, so each piece is reported at most once.
  cs_vault_chunk_sent_cb on_chunk_sent = nullptr;
  cs_vault_ready_cb on_ready = nullptr;
};

namespace {

// Zeroes the characters so secrets do not linger in freed heap; explicit_bzero is not removed as a
// dead store.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(&s[0], s.size());
}

// Zeroes the copied credentials, then deletes through the derived type chosen by chunked so the
// derived members are destroyed too.
void destroy(vault_core* c) {
  explicit_bzero(&c->params.bucket, sizeof(c->params.bucket));
  if (c->chunked) {
    delete static_cast<cs_vault_chunked_uploader*>(c);
  } else {
    delete static_cast<cs_vault_file_uploader*>(c);
  }
}

void drop_hold(vault_core* c) {
  // fetch_sub returns the value before subtracting, so 1 means this was the last hold.
  if (c->holds.fetch_sub(1) == 1) destroy(c);
}

// Only the last owner reference does the work. Example: with one request in flight holds is 2;
// this drops it to 1 and the memory stays until that request's completion drops the last hold.
void unref_core(vault_core* c) {
  if (!c || c->refs.fetch_sub(1) != 1) return;
  c->released = true;
  /* Ends whatever is still open; its completion (posted to the owner's
   * loop) finds the uploader released and only drops its hold. */
  nb_http_client_free(c->http);
  c->http = nullptr;
  drop_hold(c);
}

/* True once the owners have let go: nothing is reported any more. */
bool ignore_after_release(vault_core* c) { return c->released.load(); }

/* Builds the header map and URL of c's upload. 0 or -112 (logged). */
int build_request(vault_core* c, const char* func, cs_vault_headers* headers, std::string* url) {
  const cs_bucket_info& b = c->params.bucket;
  const std::string host = cs_vault_endpoint_host(b.endpoint);
  // String and map growth may throw bad_alloc; each failure becomes -112 with a log line.
  try {
    cs_vault_headers& h = *headers;
    // cs_vault_authorization receives the map as filled so far (content-type, token and, for file
    // uploads, tagging); entries added after the call are not in it.
    h["content-type"] = c->content_type;
    h["x-vault-security-token"] = b.security_token;
    std::string tagging;
    // Tagging is added only for file uploads and only when cs_vault_tagging returns true.
    if (!c->chunked && cs_vault_tagging(b.thumbnail_expire_tag, &tagging)) h["x-vault-tagging"] = tagging;
    std::string auth;
    // Signed with NTP seconds over the resource path path_prefix + object name; a non-zero result
    // aborts with -112.
    if (cs_vault_authorization(b.secret_id, b.secret_key, (int64_t)nb_get_ntp_timestamp_s(),
                               std::string(b.path_prefix) + c->object_name, h, &auth) != 0) {
      iot_logger_write(kSrc, func, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0,
                       c->chunked ? "chunked alloc sign_headers failed" : "file alloc sign_headers failed");
      return CS_VAULT_ERR_RESOURCE;
    }
    if (c->chunked) h["transfer-encoding"] = "chunked";
    h["host"] = host;
    if (c->params.product_id[0]) h["x-custom-productid"] = c->params.product_id;
    if (c->params.device_name[0]) h["x-custom-devicename"] = c->params.device_name;
    h["x-custom-channelid"] = std::to_string(c->params.channel_id);
    h["connection"] = "close";
    h["authorization"] = auth;
    // The value has been copied into the map; the map's own copies are wiped by start after
    // submission.
    wipe(auth);
  } catch (const std::bad_alloc&) {
    iot_logger_write(kSrc, func, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0,
                     c->chunked ? "chunked alloc sign_headers failed" : "file alloc sign_headers failed");
    return CS_VAULT_ERR_RESOURCE;
  }
  try {
    *url = std::string(b.endpoint) + b.path_prefix + c->object_name;
  } catch (const std::bad_alloc&) {
    iot_logger_write(kSrc, func, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0,
                     c->chunked ? "chunked alloc full_url failed" : "file alloc full_url failed");
    return CS_VAULT_ERR_RESOURCE;
  }
  return 0;
}

/* A borrowed view of the headers for the HTTP client, which copies them. */
nb_btree_t* header_tree(const cs_vault_headers& headers) {
  // No free functions are given, so the tree points into headers' strings: headers must outlive
  // it. If nb_btree_new fails the loop inserts nothing and null is returned; a failed insert frees
  // the partial tree and returns null.
  nb_btree_t* tree = nb_btree_new(
      [](const void* a, const void* b) { return std::strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); },
      nullptr, nullptr);
  for (const auto& [name, value] : headers) {
    if (tree && !nb_btree_insert(tree, const_cast<char*>(name.c_str()), const_cast<char*>(value.c_str()))) {
      nb_btree_free(tree);
      return nullptr;
    }
  }
  return tree;
}

// Declared ahead because start passes them to the client.
void _on_complete(uint32_t request_id, int code, const char* message, nb_btree_t*, nb_buffer_t*, void* user);
void _on_ready(uint32_t request_id, void* user);
void _on_progress(uint32_t request_id, uint64_t done, uint64_t total, void* user);

/* The start of both uploaders. */
int start(vault_core* c, const char* func) {
#define START_LOG(text) iot_logger_write(kSrc, func, __LINE__, IOT_LOG_LEVEL_ERROR, 0, 0, 0, 0, text)
  // Every other state (idle, done, cancelled) is reset to kIdle below, so a finished or cancelled
  // uploader can be started again.
  if (c->state == kRunning) {
    START_LOG(c->chunked ? "chunked already running" : "file already running");
    return CS_VAULT_ERR_STATE;
  }
  c->state = kIdle;
  if (c->object_name.empty()) {
    START_LOG(c->chunked ? "chunked file_name empty" : "file file_name empty");
    return CS_VAULT_ERR_ARGUMENT;
  }
  auto* file = c->chunked ? nullptr : static_cast<cs_vault_file_uploader*>(c);
  auto* chunked = c->chunked ? static_cast<cs_vault_chunked_uploader*>(c) : nullptr;
  if (file && file->body.empty()) {
    START_LOG("file file_data empty");
    return CS_VAULT_ERR_ARGUMENT;
  }
  // A missing completion callback is refused without a log line.
  if (!c->on_complete) return CS_VAULT_ERR_ARGUMENT;
  // A client that fails init is freed and cleared so the next start tries afresh.
  if (!c->http) {
    c->http = nb_http_client_alloc();
    if (!c->http || !nb_http_client_init(c->http)) {
      nb_http_client_free(c->http);
      c->http = nullptr;
      START_LOG(c->chunked ? "chunked create http_client failed" : "file create http_client failed");
      return CS_VAULT_ERR_RESOURCE;
    }
  }
  cs_vault_headers headers;
  std::string url;
  int ret = build_request(c, func, &headers, &url);
  // The tree is built only when signing and URL succeeded; a null tree with ret 0 is an allocation
  // failure.
  nb_btree_t* tree = ret == 0 ? header_tree(headers) : nullptr;
  if (ret == 0 && !tree) {
    START_LOG(c->chunked ? "chunked alloc sign_headers failed" : "file alloc sign_headers failed");
    ret = CS_VAULT_ERR_RESOURCE;
  }
  nb_buffer_t* body = nullptr;
  // Only file uploads carry a body; the vector stays intact for later starts.
  if (ret == 0 && file) {
    body = nb_buffer_alloc(file->body.size());
    if (!body || !nb_buffer_append(body, file->body.data(), file->body.size())) {
      nb_buffer_free(body);
      START_LOG("file alloc body failed");
      ret = CS_VAULT_ERR_RESOURCE;
    }
  }
  if (ret == 0) {
    // Set before submitting and reset to kIdle if the client refuses.
    c->state = kRunning;
    if (chunked) {
      // Clears piece state left by an earlier upload of this uploader.
      chunked->in_flight = false;
      chunked->on_chunk_sent = nullptr;
      c->request_id = nb_http_client_request_chunked(c->http, NB_HTTP_PUT, url.c_str(), tree, _on_ready, nullptr,
                                                     _on_complete, c);
    } else {
      c->request_id = nb_http_client_request(c->http, NB_HTTP_PUT, url.c_str(), tree, body, nullptr, _on_progress,
                                             _on_complete, c, nullptr);
    }
    // A zero id means the client refused: -1, no hold is taken and no completion will follow.
    if (c->request_id == 0) {
      START_LOG(c->chunked ? "chunked submit failed" : "file submit failed");
      c->state = kIdle;
      ret = CS_VAULT_ERR_SUBMIT;
    } else {
      // One hold per accepted request, dropped by exactly one pass of _on_complete.
      c->holds.fetch_add(1);
    }
  }
  nb_btree_free(tree);
  // The values include the token and authorization, so they are zeroed before the map is
  // destroyed.
  for (auto& entry : headers) wipe(entry.second);
  return ret;
#undef START_LOG
}

void _on_complete(uint32_t request_id, int code, const char* message, nb_btree_t*, nb_buffer_t*, void* user) {
  auto* c = static_cast<vault_core*>(user);
  // After release nothing is reported; each accepted request still gives back its hold here.
  if (ignore_after_release(c)) {
    drop_hold(c);
    return;
  }
  // Example: request 7 cancelled, then start submits 8. 7's completion sees current false and
  // state kRunning, so owed_cancel is false: it is logged, cancelled_id cleared, and only 8 will
  // report.
  bool current = request_id == c->request_id && request_id != 0;
  bool owed_cancel = !current && request_id == c->cancelled_id && c->state == kCancelled;
  if (!current && !owed_cancel) {
    /* A cancelled upload that was started again: the new one reports. */
    IOT_LOGW(kSrc, "late complete cb|cb_req:%u|cur_req:%u", request_id, c->request_id);
    if (request_id == c->cancelled_id) c->cancelled_id = 0;
    drop_hold(c);
    return;
  }
  // Cleared before the callback so the callback may start a new upload.
  c->request_id = 0;
  c->cancelled_id = 0;
  if (c->chunked) {
    auto* u = static_cast<cs_vault_chunked_uploader*>(c);
    u->in_flight = false;
    u->on_chunk_sent = nullptr;
  }
  int result = 0;
  const char* text = "OK";
  if (c->state == kCancelled) {
    if (c->chunked) IOT_LOGI(kSrc, "chunked canceled|req:%u", request_id);
    result = CS_VAULT_ERR_CANCELED;
    text = "upload canceled";
  } else if (code < 200 || code > 299) {
    if (c->chunked) {
      IOT_LOGE(kSrc, "chunked failed|req:%u|err:%d|msg:%s", request_id, code, message ? message : "(null)");
    } else {
      IOT_LOGE(kSrc, "file failed|req:%u|err:%d|msg:%s|name:%s", request_id, code, message ? message : "(null)",
               c->object_name.c_str());
    }
    // Example: HTTP 404 gives -1 with the status text; a transport code -7 passes through as -7;
    // codes -1 to 199 also become -1.
    result = code < -1 ? code : -1;
    text = message ? message : "upload failed";
  }
  // kDone before the callback lets the callback call start again.
  c->state = kDone;
  cs_vault_complete_cb cb = c->on_complete;
  /* The owner may drop its last reference inside the callback. */
  if (cb) cb(result, text, c->user);
  // This request's hold kept c alive through the callback even if the owner's last unref ran
  // inside it.
  drop_hold(c);
}

void _on_ready(uint32_t request_id, void* user) {
  auto* u = static_cast<cs_vault_chunked_uploader*>(static_cast<vault_core*>(user));
  // Readiness of a stale request is ignored; it holds no hold of its own, only the completion
  // does.
  if (ignore_after_release(u) || request_id != u->request_id || !u->on_ready) return;
  u->on_ready(0, u->user);
}

void _on_progress(uint32_t request_id, uint64_t done, uint64_t total, void* user) {
  auto* u = static_cast<cs_vault_file_uploader*>(static_cast<vault_core*>(user));
  if (ignore_after_release(u) || request_id != u->request_id) return;
  // Progress whose total differs from the stored body is logged and not reported; done and total
  // are narrowed to 32 bits for the callback.
  if (total != u->body.size()) {
    IOT_LOGW(kSrc, "file progress mismatch|total:%zu|file:%zu", (size_t)total, u->body.size());
    return;
  }
  if (u->on_progress) u->on_progress((uint32_t)done, (uint32_t)total, u->user);
}

void _on_chunk_sent(uint32_t request_id, const void* data, size_t length, int result, void* user) {
  auto* u = static_cast<cs_vault_chunked_uploader*>(static_cast<vault_core*>(user));
  if (ignore_after_release(u)) return;
  // After cancel request_id is 0, so the dropped piece's callback lands here and on_chunk_sent is
  // never invoked for it.
  if (request_id != u->request_id) {
    IOT_LOGW(kSrc, "late chunk cb|cb_req:%u|cur_req:%u", request_id, u->request_id);
    return;
  }
  cs_vault_chunk_sent_cb cb = u->on_chunk_sent;
  // Cleared before the call so the callback may hand the next piece at once.
  u->on_chunk_sent = nullptr;
  u->in_flight = false;
  if (cb) cb(data, (uint32_t)length, result, u->user);
}

// N is deduced from the array, so the last byte of each fixed field becomes NUL whatever was
// copied.
template <size_t N>
void terminate(char (&field)[N]) {
  field[N - 1] = '\0';
}

int set_params(vault_core* c, const cs_upload_params* p) {
  if (!c || !p) return CS_VAULT_ERR_ARGUMENT;
  // The data pointer is not kept: the file uploader copies the body itself, the chunked one
  // ignores it.
  c->params = *p;
  c->params.data = nullptr;
  c->params.data_size = 0;
  /* Fixed fields from outside may lack their NUL. */
  terminate(c->params.object_name);
  terminate(c->params.product_id);
  terminate(c->params.device_name);
  cs_bucket_info& b = c->params.bucket;
  terminate(b.secret_id);
  terminate(b.secret_key);
  terminate(b.security_token);
  terminate(b.path_prefix);
  terminate(b.file_base);
  terminate(b.endpoint);
  terminate(b.session_key);
  terminate(b.thumbnail_expire_tag);
  try {
    // An empty name leaves the previous object_name in place.
    if (p->object_name[0]) c->object_name = c->params.object_name;
  } catch (const std::bad_alloc&) {
    return CS_VAULT_ERR_RESOURCE;
  }
  return 0;
}

/* Cancels the running upload of c; true when there was one. */
bool cancel(vault_core* c) {
  // Only a running upload can be cancelled; its completion still arrives through _on_complete and
  // reports -4.
  if (c->state != kRunning) return false;
  uint32_t id = c->request_id;
  c->state = kCancelled;
  c->request_id = 0;
  c->cancelled_id = id;
  nb_http_client_cancel_request(c->http, id);
  return true;
}

}  // namespace

/* ---- file uploader ---- */

cs_vault_file_uploader* cs_vault_file_uploader_alloc(void) {
  // Starts with one owner reference and the owners' hold.
  auto* u = new (std::nothrow) cs_vault_file_uploader();
  if (u) u->content_type = "image/jpeg";
  return u;
}

cs_vault_file_uploader* cs_vault_file_uploader_ref(cs_vault_file_uploader* u) {
  if (u) u->refs.fetch_add(1);
  return u;
}

void cs_vault_file_uploader_unref(cs_vault_file_uploader* u) { unref_core(u); }

int cs_vault_file_uploader_set_params(cs_vault_file_uploader* u, const cs_upload_params* p) {
  int ret = set_params(u, p);
  // A null p was already refused by set_params; without data the previous body stays.
  if (ret != 0 || !p->data || p->data_size == 0) return ret;
  try {
    u->body.assign(p->data, p->data + p->data_size);
  } catch (const std::bad_alloc&) {
    return CS_VAULT_ERR_RESOURCE;
  }
  return 0;
}

void cs_vault_file_uploader_set_callback(cs_vault_file_uploader* u, cs_vault_progress_cb on_progress,
                                         cs_vault_complete_cb on_complete, void* user) {
  if (!u) return;
  u->on_progress = on_progress;
  u->on_complete = on_complete;
  u->user = user;
}

int cs_vault_file_uploader_start(cs_vault_file_uploader* u) {
  return u ? start(u, "cs_vault_file_uploader_start") : CS_VAULT_ERR_ARGUMENT;
}

void cs_vault_file_uploader_cancel(cs_vault_file_uploader* u) {
  if (!u || u->state != kRunning) return;
  IOT_LOGI(kSrc, "file cancel|req:%u|state:%d", u->request_id, u->state);
  cancel(u);
}

/* ---- chunked uploader ---- */

cs_vault_chunked_uploader* cs_vault_chunked_uploader_alloc(void) {
  auto* u = new (std::nothrow) cs_vault_chunked_uploader();
  if (u) {
    // Marked chunked before anything else so destroy deletes the right type.
    u->chunked = true;
    u->content_type = "video/mpg";
  }
  return u;
}

cs_vault_chunked_uploader* cs_vault_chunked_uploader_ref(cs_vault_chunked_uploader* u) {
  if (u) u->refs.fetch_add(1);
  return u;
}

void cs_vault_chunked_uploader_unref(cs_vault_chunked_uploader* u) { unref_core(u); }

int cs_vault_chunked_uploader_set_params(cs_vault_chunked_uploader* u, const cs_upload_params* p) {
  return set_params(u, p);
}

void cs_vault_chunked_uploader_set_callback(cs_vault_chunked_uploader* u, cs_vault_ready_cb on_ready,
                                            cs_vault_complete_cb on_complete, void* user) {
  if (!u) return;
  u->on_ready = on_ready;
  u->on_complete = on_complete;
  u->user = user;
}

int cs_vault_chunked_uploader_start(cs_vault_chunked_uploader* u) {
  return u ? start(u, "cs_vault_chunked_uploader_start") : CS_VAULT_ERR_ARGUMENT;
}

int cs_vault_chunked_uploader_send(cs_vault_chunked_uploader* u, const void* data, uint32_t size,
                                   cs_vault_chunk_sent_cb on_chunk_sent) {
  // Checked in this order: arguments -104, upload state -3, a piece in flight -101.
  if (!u || !data || size == 0 || !on_chunk_sent) return CS_VAULT_ERR_ARGUMENT;
  if (u->state != kRunning || !u->http || u->request_id == 0) return CS_VAULT_ERR_STATE;
  if (u->in_flight) return CS_VAULT_ERR_IN_FLIGHT;
  // Set before the call and undone if the client refuses, so a refused piece leaves no piece
  // pending.
  u->on_chunk_sent = on_chunk_sent;
  u->in_flight = true;
  int ret = nb_http_client_send_chunk(u->http, u->request_id, data, size, _on_chunk_sent);
  if (ret != 0) {
    u->in_flight = false;
    u->on_chunk_sent = nullptr;
  }
  return ret;
}

int cs_vault_chunked_uploader_finish(cs_vault_chunked_uploader* u) {
  if (!u) return CS_VAULT_ERR_ARGUMENT;
  // After a cancel or completion request_id is 0, so finish returns -3 and clears any piece state.
  if (!u->http || u->request_id == 0) {
    u->in_flight = false;
    u->on_chunk_sent = nullptr;
    return CS_VAULT_ERR_STATE;
  }
  int ret = nb_http_client_finish_chunk(u->http, u->request_id);
  if (ret != 0) IOT_LOGE(kSrc, "chunked finish failed|req:%u|ret:%d", u->request_id, ret);
  return ret;
}

void cs_vault_chunked_uploader_cancel(cs_vault_chunked_uploader* u) {
  if (!u || u->state != kRunning) return;
  IOT_LOGI(kSrc, "chunked cancel|req:%u|state:%d", u->request_id, u->state);
  // Piece state is cleared here because the dropped piece's callback will be ignored.
  u->in_flight = false;
  u->on_chunk_sent = nullptr;
  cancel(u);
}
