/*
 * AI talk signaling over MQTT.
 */
#include "aitalk/aitalk_signaling.h"

#include <stdio.h>
#include <string.h>

#include "core/iot_logger.h"
#include "core/zr_iot.h"
#include "core/zr_iot_impl.h"
#include "zr_hal.h"

// The state of one signaling instance. It is shared by the API calls, the publish result and the
// down-topic messages.
struct aitalk_signaling {
  volatile int32_t ref_count;
  // Non-zero while registered; start and stop refuse with -4 when it is 0.
  uint32_t down_id; /* the core's registration of the down topic, 0 when none */
  // Set by the last unref; message delivery checks it and returns early when set.
  bool released;
  bool publish_pending;
  // 0 when no start is pending; set to the publish's request id and cleared by settle_start, so a
  // late publish result from an older start no longer matches.
  uint32_t start_request_id; /* the publish of the pending start */
  aitalk_start_handler start_handler;
  void* start_user;
  aitalk_call_handler call_handler;
  void* call_user;
};

namespace {

const char* const kSrc = "aitalk_signaling";
// The two %s are filled by zr_iot_core_format_topic.
const char kUpTopicFormat[] = "$parlora/up/service/%s/%s";
const char kDownTopicFormat[] = "$parlora/down/service/%s/%s";

// Millisecond ticks cut to 32 bits, so the value wraps about every 49.7 days; it only makes the
// client token.
uint32_t tick32() { return static_cast<uint32_t>(HAL_GetTicksTimeMs()); }

/* Takes the pending start handler and calls it once. */
void settle_start(aitalk_signaling* sig, int code, const aitalk_start_reply* reply) {
  // The handler and its state are cleared before the call, so the handler may start a new
  // conversation or cancel from inside without being called twice; a second settle finds no
  // handler and does nothing.
  aitalk_start_handler handler = sig->start_handler;
  void* user = sig->start_user;
  sig->start_handler = nullptr;
  sig->start_user = nullptr;
  sig->start_request_id = 0;
  if (handler) handler(code, reply, user);
}

void _on_start_published(uint32_t request_id, int error, const char* message, void* user) {
  auto* sig = static_cast<aitalk_signaling*>(user);
  IOT_LOGI(kSrc, "published start conversation|request_id:%u|error_code:%d|error_message:%s", request_id, error,
           message ? message : "");
  /* Only the publish of the start still pending may settle it: a reply may
   * have settled it already, and another start may have followed. */
  if (sig->start_request_id == request_id) {
    sig->publish_pending = false;
    // A successful publish waits for the reply; a failed one settles with the publish error and a
    // null reply.
    if (error != 0 && !sig->released) settle_start(sig, error, nullptr);
  }
  // Drops the reference that aitalk_signaling_start_conversation took for this publish.
  aitalk_signaling_unref(sig);
}

void handle_message(aitalk_signaling* sig, const char* topic, const uint8_t* payload, size_t size) {
  if (!topic || !payload || size == 0) {
    IOT_LOGE(kSrc, "invalid aitalk signaling message|topic:%p|payload:%p|size:%zu|user_data:%p",
             static_cast<const void*>(topic), static_cast<const void*>(payload), size, static_cast<void*>(sig));
    return;
  }
  // Copies the payload into a terminated buffer because cJSON_Parse reads up to a terminator.
  char* text = static_cast<char*>(HAL_Malloc(size + 1));
  if (!text) {
    IOT_LOGE(kSrc, "alloc aitalk signaling json failed");
    return;
  }
  memcpy(text, payload, size);
  text[size] = '\0';
  cJSON* root = cJSON_Parse(text);
  const cJSON* method = cJSON_GetObjectItemCaseSensitive(root, "method");
  if (!root) {
    IOT_LOGE(kSrc, "parse aitalk signaling failed|payload:%s", text);
  } else if (!cJSON_IsString(method)) {
    IOT_LOGE(kSrc, "missing aitalk signaling method");
  } else if (strcmp(method->valuestring, "user_call") == 0) {
    zr_iot_contact_s contact{};
    // A user_call is handled even when no start is pending; when "params" is not an object, no
    // call is made.
    if (sig->call_handler && aitalk_parse_user_call(root, &contact.user_id, &contact.user_name)) {
      sig->call_handler(&contact, sig->call_user);
    }
  } else if (!sig->start_handler) {
    IOT_LOGW(kSrc, "signaling callback not found");
  } else if (strcmp(method->valuestring, "start_conversation_reply") == 0) {
    /* Matched to the pending start whatever its client token: there is only
     * ever one. */
    aitalk_start_reply* reply = static_cast<aitalk_start_reply*>(HAL_Malloc(sizeof(aitalk_start_reply)));
    // The reply is a heap buffer of nearly 3 KB; when it cannot be allocated, the handler gets -1
    // with a null reply.
    int code = reply ? aitalk_parse_start_reply(root, reply) : -1;
    settle_start(sig, code, reply);
    // The reply is freed as soon as the handler returns, so a handler must copy what it keeps.
    HAL_Free(reply);
  } else {
    IOT_LOGW(kSrc, "unknown aitalk signaling method:%s", method->valuestring);
  }
  cJSON_Delete(root);
  HAL_Free(text);
}

/* The core delivers only while the down topic is registered, and the
 * registration ends before the instance is freed. */
void _on_message(const char* topic, const uint8_t* payload, size_t size, int qos, void* user) {
  auto* sig = static_cast<aitalk_signaling*>(user);
  if (sig->released) return;
  // The extra reference keeps the instance alive if a handler drops its own reference during the
  // call.
  aitalk_signaling_ref(sig);
  handle_message(sig, topic, payload, size);
  aitalk_signaling_unref(sig);
}

}  // namespace

aitalk_signaling* aitalk_signaling_alloc(aitalk_call_handler call_handler, void* user) {
  const char* pid = zr_iot_core_get_product_id();
  const char* dev = zr_iot_core_get_device_id();
  // Both ids are needed to fill the topic formats; either one missing or empty refuses the
  // instance.
  if (!pid || !*pid || !dev || !*dev) return nullptr;
  auto* sig = static_cast<aitalk_signaling*>(HAL_Malloc(sizeof(aitalk_signaling)));
  if (!sig) return nullptr;
  // Zeroing leaves no down-topic registration, no pending start and released false.
  memset(sig, 0, sizeof *sig);
  sig->ref_count = 1;
  sig->call_handler = call_handler;
  sig->call_user = user;
  return sig;
}

aitalk_signaling* aitalk_signaling_ref(aitalk_signaling* sig) {
  if (sig) HAL_AtomicIncLong(&sig->ref_count);
  return sig;
}

void aitalk_signaling_unref(aitalk_signaling* sig) {
  if (!sig || HAL_AtomicDecLong(&sig->ref_count) != 0) return;
  // A pending start handler is not called here; the registration ends before the memory is freed.
  sig->released = true;
  zr_iot_core_remove_down_topic(sig->down_id);
  HAL_Free(sig);
}

int aitalk_signaling_subscribe(aitalk_signaling* sig) {
  if (!sig) return -3;
  // Registering twice is avoided: once down_id is set, further calls return 0 without registering
  // again.
  if (!sig->down_id) sig->down_id = zr_iot_core_add_down_topic(kDownTopicFormat, 1, _on_message, nullptr, sig);
  return sig->down_id ? 0 : -1;
}

int aitalk_signaling_unsubscribe(aitalk_signaling* sig) {
  if (!sig) return -3;
  if (!sig->down_id) return -1;
  zr_iot_core_remove_down_topic(sig->down_id);
  // Start and stop refuse with -4 until the topic is subscribed again.
  sig->down_id = 0;
  return 0;
}

int aitalk_signaling_start_conversation(aitalk_signaling* sig, const zr_iot_aitalk_config* config,
                                        const zr_iot_contact_s* contacts, uint32_t count,
                                        aitalk_start_handler handler, void* user) {
  if (!sig || !config || !handler) return -3;
  if (!sig->down_id) return -4;
  char topic[256];
  if (!zr_iot_core_format_topic(kUpTopicFormat, topic, sizeof topic)) return -1;
  char* text = aitalk_build_start_conversation(config, contacts, count, tick32());
  if (!text) return -1;
  // The reference passed as the publish's user is dropped in _on_start_published, or just below
  // when the publish is refused.
  uint32_t request = zr_iot_core_publish(topic, text, strlen(text), 1, _on_start_published,
                                         aitalk_signaling_ref(sig));
  if (request == 0) {
    aitalk_signaling_unref(sig);
    HAL_Free(text);
    return -1;
  }
  // The handler is kept only after a publish is accepted. One start must be pending at a time: a
  // second one replaces the first's handler and request id.
  sig->start_handler = handler;
  sig->start_user = user;
  sig->start_request_id = request;
  sig->publish_pending = true;
  const char* variables = config->prompt_variables_json && config->prompt_variables_json[0]
                              ? config->prompt_variables_json
                              : "(null)";
  const char* codec = aitalk_audio_codec_name(config->audio_codec);
  char bot_id[sizeof config->bot_id + 1];
  snprintf(bot_id, sizeof bot_id, "%.*s", static_cast<int>(sizeof config->bot_id), config->bot_id);
  IOT_LOGI(kSrc, "+----------------------------------------------------------+");
  IOT_LOGI(kSrc, "| %-20s : %-33s |", "transport", aitalk_channel_name());
  IOT_LOGI(kSrc, "| %-20s : %-33s |", "agent_id", bot_id);
  IOT_LOGI(kSrc, "| %-20s : %-33u |", "contacts", count);
  IOT_LOGI(kSrc, "| %-20s : %-3s/%uHz/%ums        |", "upstream", codec, config->sample_rate, config->frame_size);
  IOT_LOGI(kSrc, "| %-20s : %-3s/%uHz/%ums        |", "downstream", codec, config->sample_rate, config->frame_size);
  IOT_LOGI(kSrc, "| %-20s : %-33s |", "custom_variables", variables);
  IOT_LOGI(kSrc, "+----------------------------------------------------------+");
  HAL_Free(text);
  return 0;
}

void aitalk_signaling_cancel(aitalk_signaling* sig) {
  // Clears the request id, so this start's later publish result does not match; a reply that comes
  // after finds no handler and is only logged.
  if (sig) settle_start(sig, -1, nullptr);
}

int aitalk_signaling_publish_stop_conversation(aitalk_signaling* sig, const char* session_id, const char* reason) {
  if (!sig || !session_id || !*session_id) return -3;
  if (!sig->down_id) return -4;
  char topic[256];
  if (!zr_iot_core_format_topic(kUpTopicFormat, topic, sizeof topic)) return -1;
  uint32_t tick = tick32();
  char* text = aitalk_build_stop_conversation(session_id, reason, tick);
  if (!text) return -1;
  uint32_t request = zr_iot_core_publish(topic, text, strlen(text), 1, nullptr, nullptr);
  HAL_Free(text);
  if (request != 0) {
    IOT_LOGI(kSrc, "published stop_conversation (fire-and-forget)|request_id:%u|session_id:%s|reason:%s", request,
             session_id, reason ? reason : "");
  } else {
    IOT_LOGE(kSrc, "publish stop_conversation failed|session_id:%s|reason:%s", session_id, reason ? reason : "");
  }
  // A refused publish is only logged; the caller still gets 0.
  return 0;
}
