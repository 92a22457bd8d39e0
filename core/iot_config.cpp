/*
 * Keeps one heap-allocated settings record behind g_config, created by iot_config_init and dropped
 * by iot_config_uninit. While it is absent, every setter returns -4 and every getter returns its
 * default. Identity and region are held as copied strings whose c_str pointers stay valid until
 * the next set or uninit. Endpoint getters work out the zone from the current region on every
 * call, so a region change takes effect at once. The expected audio/video settings are stored only
 * as packed bit fields of the 64-bit ability word, written by one JSON setter and read back by
 * getters with per-field fallbacks.
 */
#include "core/iot_config.h"

#include <cjson/cJSON.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/iot_endpoints.h"
#include "core/iot_logger.h"

namespace {

// Source tag passed to every log line of this module.
const char* const kSrc = "iot_config";

/* The sys device ability word, reported to the cloud after login:
 *   bit 0       always 1
 *   bits 1..3   expected audio codec (1 PCM, 2 AAC, 3 OPUS, 4 G722)
 *   bits 4..6   expected video codec (1 H264, 2 H265, 3 MJPEG)
 *   bits 7..8   expected rotation / 90
 *   bits 9..14  maximum frame rate 0..63
 *   bits 15..26 maximum width 0..4095
 *   bits 27..38 maximum height 0..4095
 *   bits 39..63 zero */
struct ability_field {
  unsigned shift;
  unsigned bits;
};
// Each width is large enough for the setter's validated range: audio index at most 4 in 3 bits,
// rotation/90 at most 3 in 2 bits, fps 63 in 6 bits, width and height 4095 in 12 bits.
constexpr ability_field kAudio{1, 3}, kVideo{4, 3}, kRotation{7, 2}, kFps{9, 6}, kWidth{15, 12}, kHeight{27, 12};
// Bits 1..38: (1<<39)-1 sets bits 0..38, and clearing bit 0 keeps the always-set bit out of the
// mask.
constexpr uint64_t kAvBitsMask = ((uint64_t{1} << 39) - 1) & ~uint64_t{1};

// Shifts the word right and masks to the field width; for example a word holding 640<<15 gives
// field_of(word, kWidth) == 640.
constexpr unsigned field_of(uint64_t word, ability_field f) {
  return static_cast<unsigned>((word >> f.shift) & ((uint64_t{1} << f.bits) - 1));
}
// Applies no mask, so callers must pass a value that already fits f.bits, or it spills into the
// next field.
constexpr uint64_t put_field(unsigned value, ability_field f) { return uint64_t{value} << f.shift; }

struct iot_config {
  std::string product_id;
  std::string device_id;
  std::string region;
  // Starts with only bit 0 set, so every decoded av field reads 0 and the getters return their
  // fallbacks until the setter runs.
  uint64_t sys_device_ability = 1;
  bool disable_audio_decoding = false;
  bool enable_cloud_proxy = false;
  int kp_miniapp_flavor = 0;
  int source_video_codec = 0;
  uint32_t keepalive_interval_ms = IOT_CONFIG_DEFAULT_KEEPALIVE_MS;
};

// Null means the module is not initialised; every public function checks it before touching the
// record.
std::unique_ptr<iot_config> g_config;
/* Holds the composed broker host name (256 bytes including the terminator). */
char g_mqtt_host[256];

/* Parses text as a JSON object; null for null, empty or unparsable text. */
struct json_deleter {
  void operator()(cJSON* j) const { cJSON_Delete(j); }
};
using json_ptr = std::unique_ptr<cJSON, json_deleter>;

// Null or empty text returns null without calling the parser, and callers map that to -3.
json_ptr parse_json(const char* text) {
  if (!text || !*text) return nullptr;
  return json_ptr(cJSON_Parse(text));
}

/* Index (1-based) of s in names compared without case, or 0. */
template <size_t N>
unsigned codec_index(const cJSON* item, const char* const (&names)[N]) {
  // A missing member arrives as null, which cJSON_IsString rejects, so 0 means absent, not a
  // string, or an unknown name.
  if (!cJSON_IsString(item) || !item->valuestring) return 0;
  for (size_t i = 0; i < N; ++i) {
    // The 1-based index equals the codec number stored in the ability word, so "aac" (any case)
    // gives 2.
    if (strcasecmp(item->valuestring, names[i]) == 0) return static_cast<unsigned>(i + 1);
  }
  return 0;
}

/* The JSON library's integer view of a number member, when it lies in [lo, hi]. */
bool int_member(const cJSON* obj, const char* name, int lo, int hi, int* out) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, name);
  // Compares the library's valueint, not the double, so the range test sees the integer the
  // library derived.
  if (!cJSON_IsNumber(item) || item->valueint < lo || item->valueint > hi) return false;
  *out = item->valueint;
  return true;
}

// Reads the region on every call, so an empty or unrecognised region counts as mainland.
bool is_international() { return iot_endpoints_is_international(iot_endpoints_zone(iot_config_get_region())); }

}  // namespace

bool iot_config_init(void) {
  if (g_config) return true;
  // The nothrow new gives null on allocation failure, and init then returns false.
  g_config.reset(new (std::nothrow) iot_config());
  return g_config != nullptr;
}

void iot_config_uninit(void) { g_config.reset(); }

void iot_config_set_device_info(const char* product_id, const char* device_id) {
  if (!g_config) return;
  // Either assignment may throw bad_alloc. On failure both strings are cleared, so a product id
  // never pairs with a stale device id.
  try {
    g_config->product_id = product_id ? product_id : "";
    g_config->device_id = device_id ? device_id : "";
  } catch (...) {
    g_config->product_id.clear();
    g_config->device_id.clear();
  }
}

const char* iot_config_get_product_id(void) { return g_config ? g_config->product_id.c_str() : ""; }
const char* iot_config_get_device_id(void) { return g_config ? g_config->device_id.c_str() : ""; }

void iot_config_set_region(const char* region) {
  if (!g_config) return;
  try {
    g_config->region = region ? region : "";
  } catch (...) {
    g_config->region.clear();
  }
}

const char* iot_config_get_region(void) { return g_config ? g_config->region.c_str() : ""; }

bool iot_config_is_valid_region(const char* region) {
  // Null and empty are accepted because the zone mapping treats them as mainland.
  if (!region || !*region) return true;
  static const char* const kRegions[] = {"china", "ap-guangzhou", "us-east", "europe", "ap-bangkok"};
  for (const char* r : kRegions) {
    if (std::strcmp(region, r) == 0) return true;
  }
  return false;
}

const char* iot_config_get_mqtt_host(void) {
  const char* override_host = iot_endpoints_mqtt_host_override();
  if (override_host) {
    // An override is copied into the module buffer and cut at 255 characters, so the caller gets
    // the same pointer in both cases.
    std::snprintf(g_mqtt_host, sizeof(g_mqtt_host), "%s", override_host);
    return g_mqtt_host;
  }
  const char* pid = iot_config_get_product_id();
  // Capping at 255 leaves at least one byte for snprintf's terminator. For product id "ab1cd",
  // only the letters change, giving "AB1CD." followed by the zone's domain.
  size_t n = strnlen(pid, 255);
  for (size_t i = 0; i < n; ++i) {
    char c = pid[i];
    g_mqtt_host[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  // Written at offset n with only the remaining space, so an over-long domain is cut, never
  // overrun.
  std::snprintf(g_mqtt_host + n, sizeof(g_mqtt_host) - n, ".%s",
                iot_endpoints_mqtt_domain(iot_endpoints_zone(iot_config_get_region())));
  return g_mqtt_host;
}

uint16_t iot_config_get_mqtt_port(void) { return iot_endpoints_mqtt_port(); }

const char* iot_config_get_dynamic_register_host(void) {
  return iot_endpoints_dynamic_register_host(is_international());
}
const char* iot_config_get_log_report_url(void) { return iot_endpoints_log_report_url(is_international()); }
const char* iot_config_get_log_report_topic(void) { return iot_endpoints_log_report_topic(is_international()); }
const char* iot_config_get_data_report_url(void) { return iot_endpoints_data_report_url(is_international()); }
const char* iot_config_get_data_report_env(void) { return iot_endpoints_data_report_env(is_international()); }
const char* iot_config_get_data_report_app_mark(void) {
  return iot_endpoints_data_report_app_mark(is_international());
}

int iot_config_set_expected_av_params(const char* json) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  // Each check below returns before any store, so on -3 the ability word keeps its earlier value.
  json_ptr root = parse_json(json);
  if (!root) return IOT_CONFIG_ERR_INVALID;

  static const char* const kAudioNames[] = {"PCM", "AAC", "OPUS", "G722"};
  static const char* const kVideoNames[] = {"H264", "H265", "MJPEG"};
  unsigned audio = codec_index(cJSON_GetObjectItemCaseSensitive(root.get(), "expected_audio_codec"), kAudioNames);
  if (!audio) return IOT_CONFIG_ERR_INVALID;
  unsigned video = codec_index(cJSON_GetObjectItemCaseSensitive(root.get(), "expected_video_codec"), kVideoNames);
  if (!video) return IOT_CONFIG_ERR_INVALID;
  int rotation = 0, fps = 0, width = 0, height = 0;
  // Only 0, 90, 180 and 270 pass, stored as rotation/90, that is 0..3.
  if (!int_member(root.get(), "expected_video_rotation", 0, 270, &rotation) || rotation % 90 != 0) {
    return IOT_CONFIG_ERR_INVALID;
  }
  if (!int_member(root.get(), "max_fps", 0, 63, &fps) || !int_member(root.get(), "max_video_width", 0, 4095, &width) ||
      !int_member(root.get(), "max_video_height", 0, 4095, &height)) {
    return IOT_CONFIG_ERR_INVALID;
  }

  // Example: AAC, H264, 90, 15, 640, 480 give 2<<1 | 1<<4 | 1<<7 | 15<<9 | 640<<15 | 480<<27.
  uint64_t fields = put_field(audio, kAudio) | put_field(video, kVideo) |
                    put_field(static_cast<unsigned>(rotation / 90), kRotation) |
                    put_field(static_cast<unsigned>(fps), kFps) | put_field(static_cast<unsigned>(width), kWidth) |
                    put_field(static_cast<unsigned>(height), kHeight);
  // Clears bits 1..38 first, so fields from an earlier call do not mix with the new ones; bit 0
  // and bits 39..63 are kept.
  g_config->sys_device_ability = (g_config->sys_device_ability & ~kAvBitsMask) | fields;
  IOT_LOGI(kSrc, "audio_codec:%d, video_codec:%d, rotation:%d, fps:%d, width:%d, height:%d", static_cast<int>(audio),
           static_cast<int>(video), rotation, fps, width, height);
  return 0;
}

uint64_t iot_config_get_sys_device_ability(void) { return g_config ? g_config->sys_device_ability : 0; }

namespace {
/* A decoded ability field, or fallback when the field is 0. */
int ability_or(ability_field f, int fallback) {
  // Callers check g_config first; a stored 0 also gives the fallback, so max_fps 0 reads back as
  // 8.
  unsigned v = field_of(g_config->sys_device_ability, f);
  return v ? static_cast<int>(v) : fallback;
}
}  // namespace

int iot_config_get_expected_audio_codec(void) { return g_config ? ability_or(kAudio, 2) : 2; }
int iot_config_get_expected_video_codec(void) { return g_config ? ability_or(kVideo, 1) : 1; }
int iot_config_get_expected_video_width(void) { return g_config ? ability_or(kWidth, 320) : 0; }
int iot_config_get_expected_video_height(void) { return g_config ? ability_or(kHeight, 480) : 0; }
int iot_config_get_expected_video_fps(void) { return g_config ? ability_or(kFps, 8) : 0; }
int iot_config_get_expected_video_rotation(void) {
  // Has no fallback: a field of 0 reads as 0 degrees, and 3 reads as 270.
  return g_config ? static_cast<int>(field_of(g_config->sys_device_ability, kRotation)) * 90 : 0;
}

int iot_config_set_disable_audio_decoding(void) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  g_config->disable_audio_decoding = true;
  return 0;
}
int iot_config_get_disable_audio_decoding(void) { return g_config && g_config->disable_audio_decoding ? 1 : 0; }

int iot_config_set_enable_cloud_proxy(void) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  g_config->enable_cloud_proxy = true;
  return 0;
}
int iot_config_get_enable_cloud_proxy(void) { return g_config && g_config->enable_cloud_proxy ? 1 : 0; }

int iot_config_set_kp_miniapp_flavor(const char* flavor) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  if (!flavor || !*flavor) return IOT_CONFIG_ERR_INVALID;
  static const char* const kFlavors[] = {"RELEASE", "DEBUG", "DEMO"};
  // The bound 3 matches the three names, and the stored index is the flavor's number.
  for (int i = 0; i < 3; ++i) {
    if (std::strcmp(flavor, kFlavors[i]) == 0) {
      g_config->kp_miniapp_flavor = i;
      IOT_LOGI(kSrc, "_kp_miniapp_flavor:%d", i);
      return 0;
    }
  }
  return IOT_CONFIG_ERR_INVALID;
}
int iot_config_get_kp_miniapp_flavor(void) { return g_config ? g_config->kp_miniapp_flavor : 0; }

int iot_config_set_source_av_params(const char* json) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  json_ptr root = parse_json(json);
  if (!root) return IOT_CONFIG_ERR_INVALID;
  const cJSON* codec = cJSON_GetObjectItemCaseSensitive(root.get(), "source_video_codec");
  // Case-sensitive, unlike the expected-codec names, so "h265" is rejected.
  if (!cJSON_IsString(codec) || !codec->valuestring || std::strcmp(codec->valuestring, "H265") != 0) {
    return IOT_CONFIG_ERR_INVALID;
  }
  // 2 is the H265 number used by the expected video codec field.
  g_config->source_video_codec = 2;
  IOT_LOGI(kSrc, "source_video_codec:%d", g_config->source_video_codec);
  return 0;
}
int iot_config_get_source_video_codec(void) { return g_config ? g_config->source_video_codec : 0; }

int iot_config_set_mqtt_custom_params(const char* json) {
  if (!g_config) return IOT_CONFIG_ERR_NO_MODULE;
  json_ptr root = parse_json(json);
  if (!root) return IOT_CONFIG_ERR_INVALID;
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root.get(), "keep_alive_interval_s");
  if (!cJSON_IsNumber(item)) return IOT_CONFIG_ERR_INVALID;
  int seconds = item->valueint;
  // Out-of-range numbers reset the interval to the default and return -3, the one setter that
  // changes state on invalid input.
  if (seconds < 3 || seconds > 690) {
    IOT_LOGW(kSrc, "keep_alive_interval_s=%d out of range, fallback to default", seconds);
    g_config->keepalive_interval_ms = IOT_CONFIG_DEFAULT_KEEPALIVE_MS;
    return IOT_CONFIG_ERR_INVALID;
  }
  // Example: 60 seconds gives 60000 ms; the largest, 690, gives 690000, well within uint32_t.
  g_config->keepalive_interval_ms = static_cast<uint32_t>(seconds) * 1000u;
  IOT_LOGI(kSrc, "keep_alive_interval_s=%d", seconds);
  return 0;
}

uint32_t iot_config_get_mqtt_keepalive_interval_ms(void) {
  return g_config ? g_config->keepalive_interval_ms : IOT_CONFIG_DEFAULT_KEEPALIVE_MS;
}

// String literals with static storage, so these three touch no module state and may run on any
// thread.
const char* iot_config_get_sdk_version(void) { return "2.9.320"; }
const char* iot_config_get_build_profile(void) { return "platform=unknown zeva=c av=1 cs=1 talk=1 ota=0"; }
const char* iot_config_get_mqtt_sdk_appid(void) { return "12010126"; }
