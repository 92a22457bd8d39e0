/*
 * Deployment endpoints: the cloud's broker domains, registration gateways,
 * log and metric services, the log topic, the metric marks and the
 * registration IV. They are deployment data, not logic, so they live here in
 * one place with placeholder defaults, and each can be replaced at run time by
 * an environment variable:
 *
 *   ZR_IOT_MQTT_HOST    full broker host name or address (replaces the
 *                       "PRODUCTID.domain" form)
 *   ZR_IOT_MQTT_PORT    broker port (default 8883)
 *   ZR_IOT_DYNREG_HOST  host[:port] of the registration gateway
 *   ZR_IOT_LOG_URL      log collection URL
 *   ZR_IOT_METRIC_URL   metric upload URL
 *   ZR_IOT_CA_FILE      PEM trust anchors for every HTTPS request
 *   ZR_IOT_DYNREG_IV    registration AES IV, 32 hexadecimal digits
 *
 * Every function may be called from any thread. The variables are read at
 * each call (so a process may set them before zr_iot_init); an empty variable
 * counts as unset.
 */
#ifndef CORE_IOT_ENDPOINTS_H
#define CORE_IOT_ENDPOINTS_H

#include <stdbool.h>
#include <stdint.h>

/* Which deployment a region maps to. */
typedef enum iot_endpoint_zone_e {
  IOT_ZONE_MAINLAND = 0,   /* "china", "ap-guangzhou", "" and anything unrecognised */
  IOT_ZONE_US_EAST = 1,    /* "us-east" */
  IOT_ZONE_EUROPE = 2,     /* "europe" */
  IOT_ZONE_AP_BANGKOK = 3, /* "ap-bangkok" */
} iot_endpoint_zone_t;

/* Zone of a region name (exact, case-sensitive match; null is mainland). */
iot_endpoint_zone_t iot_endpoints_zone(const char* region);
/* True for the international zones (us-east, europe, ap-bangkok). */
bool iot_endpoints_is_international(iot_endpoint_zone_t zone);

/* ZR_IOT_MQTT_HOST when set, else null: the broker host then takes the
 * "PRODUCTID.domain" form. */
const char* iot_endpoints_mqtt_host_override(void);
/* The broker domain of a zone (four domains, one per zone). */
const char* iot_endpoints_mqtt_domain(iot_endpoint_zone_t zone);
/* ZR_IOT_MQTT_PORT when it is a number 1..65535, else 8883. */
uint16_t iot_endpoints_mqtt_port(void);

/* Registration gateway host[:port] (international or mainland). */
const char* iot_endpoints_dynamic_register_host(bool international);
/* Log collection URL (path "/collect") and its topic ("sdk-" + 16 hex digits). */
const char* iot_endpoints_log_report_url(bool international);
const char* iot_endpoints_log_report_topic(bool international);
/* Metric upload URL, its environment name and its application mark. */
const char* iot_endpoints_data_report_url(bool international);
const char* iot_endpoints_data_report_env(bool international);
const char* iot_endpoints_data_report_app_mark(bool international);

/* ZR_IOT_CA_FILE when set, else null (the system trust store applies). */
const char* iot_endpoints_ca_file(void);
/* The registration AES IV: 16 bytes from ZR_IOT_DYNREG_IV, or the
 * deployment's default. False (and out untouched) when the variable is set
 * but is not exactly 32 hexadecimal digits. */
bool iot_endpoints_dynamic_register_iv(uint8_t out[16]);

#endif /* CORE_IOT_ENDPOINTS_H */
