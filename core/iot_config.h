/*
 * SDK configuration: the process-wide settings that the connection and media
 * modules read: the device identity of the last login, the cloud region and
 * the endpoints derived from it, the MQTT keep-alive interval, the
 * audio/video parameters the application asks for through the experiment API,
 * and the SDK's fixed identification texts.
 *
 * Created by the init task and destroyed by the deinit task of the SDK entry.
 * Everything runs on the "iot" loop thread without locks, except
 * iot_config_is_valid_region and the fixed-text getters, which are pure and
 * may be called from any thread. Every getter works without the module and
 * then returns its default. Setters return 0, -3 for invalid input (nothing
 * stored, except the keep-alive reset described below) or -4 without module.
 */
#ifndef CORE_IOT_CONFIG_H
#define CORE_IOT_CONFIG_H

#include <stdint.h>

#define IOT_CONFIG_ERR_INVALID (-3)
#define IOT_CONFIG_ERR_NO_MODULE (-4)

/* Default MQTT keep-alive interval. */
#define IOT_CONFIG_DEFAULT_KEEPALIVE_MS 30000

/* Lifecycle: true when created or already present. */
bool iot_config_init(void);
void iot_config_uninit(void);

/* ---- identity and region ---- */

/* Stores copies; a null or empty argument clears that value. */
void iot_config_set_device_info(const char* product_id, const char* device_id);
/* Stored values, "" without module. */
const char* iot_config_get_product_id(void);
const char* iot_config_get_device_id(void);
/* Null or "" clears. */
void iot_config_set_region(const char* region);
/* "" without module or region. */
const char* iot_config_get_region(void);
/* True for null, "" and "china", "ap-guangzhou", "us-east", "europe",
 * "ap-bangkok" (exact match). Any thread, module not needed. */
bool iot_config_is_valid_region(const char* region);

/* ---- endpoints of the current region ---- */

/* Broker host name: the product id in upper case (letters a-z only, at most
 * 255 characters), ".", the region's broker domain; or the deployment's full
 * host override. Lives in a 256-byte module buffer, valid until the next call. */
const char* iot_config_get_mqtt_host(void);
/* Broker port (deployment setting, default 8883). */
uint16_t iot_config_get_mqtt_port(void);
const char* iot_config_get_dynamic_register_host(void);
const char* iot_config_get_log_report_url(void);
const char* iot_config_get_log_report_topic(void);
const char* iot_config_get_data_report_url(void);
const char* iot_config_get_data_report_env(void);
const char* iot_config_get_data_report_app_mark(void);

/* ---- audio/video and connection settings ---- */

/* Parses {"expected_audio_codec","expected_video_codec",
 * "expected_video_rotation","max_fps","max_video_width","max_video_height"}
 * (all required) into bits 1..38 of the ability word. 0, -3, -4. */
int iot_config_set_expected_av_params(const char* json);
/* The ability word (bit 0 always 1, see iot_config.cpp); 0 without module. */
uint64_t iot_config_get_sys_device_ability(void);
/* Decoded fields: audio 1 PCM, 2 AAC, 3 OPUS, 4 G722 (default 2); video 1 H264,
 * 2 H265, 3 MJPEG (default 1); rotation in degrees; fps (default 8); width
 * (default 320); height (default 480). Without module: 2, 1, 0, 0, 0, 0. */
int iot_config_get_expected_audio_codec(void);
int iot_config_get_expected_video_codec(void);
int iot_config_get_expected_video_width(void);
int iot_config_get_expected_video_height(void);
int iot_config_get_expected_video_fps(void);
int iot_config_get_expected_video_rotation(void);

int iot_config_set_disable_audio_decoding(void);
int iot_config_get_disable_audio_decoding(void);
int iot_config_set_enable_cloud_proxy(void);
int iot_config_get_enable_cloud_proxy(void);
/* "RELEASE" 0, "DEBUG" 1, "DEMO" 2 (exact); other, null or "" -3. */
int iot_config_set_kp_miniapp_flavor(const char* flavor);
int iot_config_get_kp_miniapp_flavor(void);
/* {"source_video_codec":"H265"} stores 2; anything else -3. */
int iot_config_set_source_av_params(const char* json);
/* 0 not set, 2 H.265. */
int iot_config_get_source_video_codec(void);
/* {"keep_alive_interval_s": n}: 3..690 stores n*1000 ms; another number
 * resets the interval to 30000 ms and returns -3; no number -3 unchanged. */
int iot_config_set_mqtt_custom_params(const char* json);
/* Milliseconds; 30000 without module. */
uint32_t iot_config_get_mqtt_keepalive_interval_ms(void);

/* ---- fixed texts (any thread) ---- */

const char* iot_config_get_sdk_version(void);
const char* iot_config_get_build_profile(void);
const char* iot_config_get_mqtt_sdk_appid(void);

#endif /* CORE_IOT_CONFIG_H */
