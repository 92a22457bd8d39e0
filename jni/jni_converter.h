/*
 * Converters between the SDK's data model records and the Java data classes
 * of com.corvani.mirova.iot.QVIoTDataModelSession (Data, DataType, DataValue,
 * Action, Event, EventType, ResultItem).
 *
 * InitIDs (load thread) finds the classes through the application class
 * loader and caches their field and method ids; UnInitIDs (unload) drops
 * them. The converters may then run on any thread with that thread's
 * JNIEnv; they return null / false when the cache is empty or an argument is
 * missing, clear what a failed call leaves pending, and never throw into
 * Java. Java objects come back as new local references the caller deletes.
 * Native strings are heap copies (HAL_Malloc) freed by FreeCoreObject.
 */
#ifndef JNI_JNI_CONVERTER_H
#define JNI_JNI_CONVERTER_H

#include <jni.h>

#include "zr_iot_data_model.h"

namespace iot::jni {

/* Fills / empties every cache of this file. InitDataModelIDs is false when a
 * class or member is missing (the converters then return null). */
bool InitDataModelIDs(JNIEnv* env);
void UnInitDataModelIDs(JNIEnv* env);

class DataValueJni {
 public:
  /* A new DataValue with the member of type set (others stay default). */
  static jobject Convert2JObject(JNIEnv* env, int type, const data_model_data_value_t* value);
  /* Reads the member of type into *value (zeroed first; strings are heap copies). */
  static bool ConvertToCoreObject(JNIEnv* env, jobject object, int type, data_model_data_value_t* value);
};

class DataItemJni {
 public:
  /* A new Data; dataType stays null for a type without a constant. */
  static jobject Convert2JObject(JNIEnv* env, const data_model_data_item_t* item);
  /* Zeroes *item and fills it from a Data; false for a null object or an
   * empty cache. The item owns heap copies: free with FreeCoreObject. */
  static bool ConvertToCoreObject(JNIEnv* env, jobject object, data_model_data_item_t* item);
  /* Frees the id and, for the string type, the string value; zeroes the item. */
  static void FreeCoreObject(data_model_data_item_t* item);
};

class ActionJni {
 public:
  /* A new Action with id, token, timestamp and both parameter lists
   * (items that fail to convert are skipped). */
  static jobject Convert2JObject(JNIEnv* env, const zr_iot_data_model_action_t* action);
  /* The actionOutputDataList of a Java Action as a heap array of items
   * (*count entries; null when the list is missing or empty). Free with
   * DataItemJni::FreeCoreObject per item and HAL_Free. */
  static data_model_data_item_t* ConvertOutputs(JNIEnv* env, jobject object, int* count);
};

class EventJni {
 public:
  /* Fills *event from an Event (id, type ordinal, items); false for a null
   * object, an empty cache or no memory. Free with FreeCoreObject. */
  static bool ConvertToCoreObject(JNIEnv* env, jobject object, zr_iot_data_model_event_t* event);
  static void FreeCoreObject(zr_iot_data_model_event_t* event);
};

class ResultItemJni {
 public:
  /* A new ResultItem: id, errorCode = code, errorMessage "" (0), "rejected"
   * (1), "no response" (2), "local timeout" (3) or "report failed". */
  static jobject Convert2JObject(JNIEnv* env, const char* id, int code);
  /* The message for code, as above. */
  static const char* MessageOf(int code);
};

}  // namespace iot::jni

#endif /* JNI_JNI_CONVERTER_H */
