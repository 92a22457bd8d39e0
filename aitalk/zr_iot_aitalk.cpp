/*
 * Public entry points of AI talk: the process-wide session, and calls that
 * check and copy their arguments on the caller's thread and hand the work to
 * a task on the SDK's loop.
 */
#include "zr_iot_aitalk.h"

#include <string.h>

#include <condition_variable>
#include <mutex>

#include "aitalk/aitalk_messages.h"
#include "aitalk/zr_iot_aitalk_impl.h"
#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "nb_message_loop.h"
#include "zr_hal.h"

namespace {

const char* const kSrc = "zr_iot_aitalk";

/* The session pointer and the reference a caller takes from it change
 * together under this lock, so a deinit on another thread cannot free the
 * session between the read and the reference. */
std::mutex g_lock;
aitalk_impl* g_instance = nullptr;

aitalk_impl* acquire() {
  std::lock_guard<std::mutex> guard(g_lock);
  return zr_iot_aitalk_impl_ref(g_instance);
}

enum Op { OP_INIT, OP_START, OP_STOP, OP_AUDIO, OP_TEXT, OP_CONTACTS, OP_INTERRUPT };

const char* const kOpNames[] = {"init", "start_speak", "stop_speak", "send_audio", "send_text", "register_contacts",
                                "interrupt"};

/* One request on its way to the loop; it owns a session reference and its
 * copies. */
struct request {
  aitalk_impl* impl;
  Op op;
  zr_iot_aitalk_result_cb on_result;
  zr_iot_aitalk_audio_frame frame;
  char* bytes; /* audio data or text */
  aitalk_contact_list* contacts;
};

void _run(void* p) {
  auto* r = static_cast<request*>(p);
  aitalk_impl* s = r->impl;
  // A task queued before deinit finds the session not ready and does nothing.
  if (r->op != OP_INIT && aitalk_impl_get_state(s) == AITALK_STATE_NOT_READY) {
    if (r->op == OP_START && r->on_result) r->on_result(-4, "aitalk not ready");
    return;
  }
  int rc = 0;
  switch (r->op) {
    case OP_INIT:
      aitalk_impl_init(s);
      break;
    case OP_START:
      aitalk_impl_start_speak(s, r->on_result);
      break;
    case OP_STOP:
      rc = aitalk_impl_stop_speak(s);
      break;
    case OP_AUDIO:
      r->frame.data = reinterpret_cast<const uint8_t*>(r->bytes);
      rc = aitalk_impl_send_audio(s, &r->frame);
      break;
    case OP_TEXT:
      rc = aitalk_impl_send_text(s, r->bytes);
      break;
    case OP_CONTACTS:
      aitalk_impl_register_contacts(s, r->contacts, r->on_result);
      r->contacts = nullptr;
      break;
    case OP_INTERRUPT:
      rc = aitalk_impl_interrupt(s);
      break;
  }
  if (rc != 0) IOT_LOGW(kSrc, "aitalk %s failed|error_code:%d", kOpNames[r->op], rc);
}

void _free(void* p) {
  auto* r = static_cast<request*>(p);
  zr_iot_aitalk_impl_unref(r->impl);
  aitalk_contact_list_unref(r->contacts);
  HAL_Free(r->bytes);
  HAL_Free(r);
}

/* Posts op with the copies in r (taken over even on failure). 0 or -1. */
int post(aitalk_impl* impl, Op op, request* r) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  if (!loop) {
    IOT_LOGE(kSrc, "aitalk post task failed, message loop not ready|name:%s", kOpNames[op]);
    if (r) {
      r->impl = impl;
      _free(r);
    } else {
      zr_iot_aitalk_impl_unref(impl);
    }
    return -1;
  }
  if (!r) {
    r = static_cast<request*>(HAL_Malloc(sizeof(request)));
    if (!r) {
      zr_iot_aitalk_impl_unref(impl);
      return -2;
    }
    memset(r, 0, sizeof *r);
  }
  r->impl = impl;
  r->op = op;
  if (!nb_message_loop_post_task(loop, _run, r, _free)) {
    IOT_LOGE(kSrc, "aitalk post task failed|name:%s", kOpNames[op]);
    return -1;
  }
  return 0;
}

request* new_request() {
  auto* r = static_cast<request*>(HAL_Malloc(sizeof(request)));
  if (r) memset(r, 0, sizeof *r);
  return r;
}

/* Takes the session and posts op with nothing to copy. */
int post_simple(Op op) {
  aitalk_impl* impl = acquire();
  if (!impl) return -4;
  return post(impl, op, nullptr);
}

}  // namespace

int zr_iot_aitalk_init(const zr_iot_aitalk_config* config, const zr_iot_aitalk_callbacks* callbacks, void* user) {
  if (!config || !callbacks) return -3;
  if (config->audio_codec < ZR_IOT_AITALK_CODEC_AAC || config->audio_codec > ZR_IOT_AITALK_CODEC_G722) {
    IOT_LOGE(kSrc, "aitalk init: unsupported audio codec|codec:%d", static_cast<int>(config->audio_codec));
    return -3;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  if (g_instance) return -5;
  if (!zr_iot_core_get_message_loop()) return -4;
  aitalk_impl* impl = zr_iot_aitalk_impl_alloc(config, callbacks, user);
  if (!impl) return -2;
  request* r = new_request();
  if (!r) {
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  /* The init task is queued before the lock is released, so every later
   * request of any thread runs after it. */
  if (post(zr_iot_aitalk_impl_ref(impl), OP_INIT, r) != 0) {
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  g_instance = impl;
  return 0;
}

namespace {

struct deinit_wait {
  aitalk_impl* impl;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

void _run_deinit(void* p) { aitalk_impl_deinit(static_cast<deinit_wait*>(p)->impl); }

/* Runs after the task, or instead of it when the loop drops it: either way
 * the caller may go on. */
void _signal_deinit(void* p) {
  auto* w = static_cast<deinit_wait*>(p);
  std::lock_guard<std::mutex> guard(w->mu);
  w->done = true;
  w->cv.notify_all();
}

}  // namespace

int zr_iot_aitalk_deinit(void) {
  nb_message_loop* loop = zr_iot_core_get_message_loop();
  deinit_wait wait;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_instance || !loop) return -4;
    if (nb_message_loop_thread_id(loop) == HAL_GetCurrentThreadHandle()) {
      // Waiting here for a task of this very thread would never end.
      IOT_LOGE(kSrc, "aitalk deinit called on the iot loop, refused");
      return -1;
    }
    wait.impl = g_instance;
    // "aitalk-deinit": the caller waits until the teardown task has run.
    if (!nb_message_loop_post_task(loop, _run_deinit, &wait, _signal_deinit)) {
      IOT_LOGE(kSrc, "aitalk post task failed|name:%s", "deinit");
      return -1;
    }
    g_instance = nullptr;
  }
  {
    std::unique_lock<std::mutex> lock(wait.mu);
    wait.cv.wait(lock, [&] { return wait.done; });
  }
  zr_iot_aitalk_impl_unref(wait.impl);
  IOT_LOGI(kSrc, "aitalk deinit done");
  return 0;
}

int zr_iot_aitalk_start_speak(const void* ptt_params, zr_iot_aitalk_result_cb on_result) {
  if (ptt_params) {
    IOT_LOGE(kSrc, "now only support continuous mode.");
    if (on_result) on_result(-3, "now only support continuous mode.");
    return -3;
  }
  aitalk_impl* impl = acquire();
  if (!impl) return -4;
  request* r = new_request();
  if (!r) {
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  r->on_result = on_result;
  return post(impl, OP_START, r);
}

int zr_iot_aitalk_stop_speak(void) { return post_simple(OP_STOP); }

int zr_iot_aitalk_interrupt(void) { return post_simple(OP_INTERRUPT); }

int zr_iot_aitalk_send_audio(const zr_iot_aitalk_audio_frame* frame) {
  if (!frame || !frame->data || frame->size == 0) return -3;
  aitalk_impl* impl = acquire();
  if (!impl) return -4;
  request* r = new_request();
  char* bytes = static_cast<char*>(HAL_Malloc(frame->size));
  if (!r || !bytes) {
    HAL_Free(r);
    HAL_Free(bytes);
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  memcpy(bytes, frame->data, frame->size);
  r->frame = *frame;
  r->bytes = bytes;
  return post(impl, OP_AUDIO, r);
}

int zr_iot_aitalk_send_text(const char* text) {
  if (!text) return -3;
  size_t length = strnlen(text, AITALK_MAX_TEXT + 1);
  if (length > AITALK_MAX_TEXT) return -3;
  aitalk_impl* impl = acquire();
  if (!impl) return -4;
  request* r = new_request();
  char* copy = static_cast<char*>(HAL_Malloc(length + 1));
  if (!r || !copy) {
    HAL_Free(r);
    HAL_Free(copy);
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  memcpy(copy, text, length + 1);
  r->bytes = copy;
  return post(impl, OP_TEXT, r);
}

int zr_iot_aitalk_register_contacts(const zr_iot_contact_s* contacts, uint32_t count,
                                    zr_iot_aitalk_result_cb on_result) {
  if (!contacts || count < 1 || count > AITALK_MAX_CONTACTS) return -3;
  aitalk_impl* impl = acquire();
  if (!impl) return -4;
  request* r = new_request();
  aitalk_contact_list* list = convert_contact_list(contacts, count);
  if (!r || !list) {
    HAL_Free(r);
    aitalk_contact_list_unref(list);
    zr_iot_aitalk_impl_unref(impl);
    return -2;
  }
  r->contacts = list;
  r->on_result = on_result;
  return post(impl, OP_CONTACTS, r);
}
