/*
 * The login identity as seen from any thread: feature modules check at init,
 * on the application's thread, that the device is logged in and take the
 * product id and device name they build their topics from.
 */
#ifndef CORE_ZR_IOT_IDENTITY_H
#define CORE_ZR_IOT_IDENTITY_H

#include <string>

/* Reads the product id and device name of the current login on the SDK's
 * loop (directly when called there, else through a task the caller waits
 * for). False when the SDK is not running or the read could not be posted;
 * true with empty texts when nobody is logged in. Any thread but not from
 * inside a task of another loop that the SDK's loop waits for. */
bool zr_iot_core_query_identity(std::string* product_id, std::string* device_name);

#endif /* CORE_ZR_IOT_IDENTITY_H */
