/*
 * Converters between the data model records and the Java data classes.
 */
#include "jni/jni_converter.h"

#include <string.h>

#include <string>

#include "data_model/data_model_common.h"
#include "jni/jni_collection.h"
#include "jni/jni_helper.h"
#include "jni/jni_string.h"
#include "zr_hal.h"

namespace iot::jni {

namespace {

// The class name is built by joining string literals. DM_CLASS gives the nested class name for
// FindAppClass, and DM_SIG wraps it as "L...;" for field and method signatures.
#define DM_CLASS(name) "com/corvani/mirova/iot/QVIoTDataModelSession$" name
#define DM_SIG(name) "Lcom/corvani/mirova/iot/QVIoTDataModelSession$" name ";"

/* Every cached id of this file; all set or all empty. */
struct Ids {
  jclass data = nullptr;
  jmethodID data_init = nullptr;
  jfieldID data_id = nullptr, data_type = nullptr, data_value = nullptr;

  jobjectArray type_values = nullptr; /* DataType.values(), global */

  jclass value = nullptr;
  jmethodID value_init = nullptr;
  jfieldID value_bool = nullptr, value_int = nullptr, value_float = nullptr, value_string = nullptr,
           value_enum = nullptr, value_time = nullptr;

  jclass action = nullptr;
  jmethodID action_init = nullptr;
  jfieldID action_id = nullptr, action_token = nullptr, action_timestamp = nullptr, action_inputs = nullptr,
           action_outputs = nullptr;

  jclass event = nullptr;
  jfieldID event_id = nullptr, event_type = nullptr, event_items = nullptr;

  jclass result = nullptr;
  jmethodID result_init = nullptr;
  jfieldID result_id = nullptr, result_code = nullptr, result_message = nullptr;
};

// g_ids is filled only by InitDataModelIDs, and only after LoadIds has found every id. g_ready
// gates every converter, so with no cache they return null or false.
Ids g_ids;
bool g_ready = false;

/* A new local String ("" for null text). */
jstring NewText(JNIEnv* env, const char* text) { return StringJni::Cstring2Jstring(env, text ? text : ""); }

/* A heap copy of a String field, null when the field is null or empty. */
char* DupStringField(JNIEnv* env, jobject object, jfieldID field) {
  ScopedLocalRef<jstring> value(env, static_cast<jstring>(env->GetObjectField(object, field)));
  std::string text = StringJni::Jstring2Cstring(env, value.get());
  // The copy comes from data_model_strdup. It is released with the record by
  // data_model_release_data_item, or by HAL_Free in EventJni::FreeCoreObject.
  return text.empty() ? nullptr : data_model_strdup(text.c_str());
}

void SetStringField(JNIEnv* env, jobject object, jfieldID field, const char* text) {
  ScopedLocalRef<jstring> value(env, NewText(env, text));
  env->SetObjectField(object, field, value.get());
}

/* A new ArrayList of Data made from count items; null items are skipped. */
jobject NewDataList(JNIEnv* env, const data_model_data_item_t* items, int count) {
  // Returns null when the ArrayList cannot be created. A null items pointer or a count of 0 or
  // less gives an empty list. Items that fail to convert are left out, so the list can be shorter
  // than count.
  jobject list = ArrayListJni::NewArrayList();
  for (int i = 0; list && items && i < count; ++i) {
    ScopedLocalRef<jobject> data(env, DataItemJni::Convert2JObject(env, &items[i]));
    if (data.get()) ArrayListJni::Add(list, data.get());
  }
  return list;
}

/* A heap array of the Data elements of list (null elements stay zeroed
 * items); null with *count 0 for an empty or missing list or without memory. */
data_model_data_item_t* ConvertDataList(JNIEnv* env, jobject list, int* count) {
  *count = 0;
  // Size returns 0 for a null list, so a missing List field gives null with *count 0 and no
  // allocation.
  int size = ArrayListJni::Size(list);
  if (size <= 0) return nullptr;
  // One HAL_Malloc block holds size items. Callers release it through data_model_free_data_items
  // together with the count written below.
  auto* items = static_cast<data_model_data_item_t*>(HAL_Malloc(sizeof(data_model_data_item_t) * size));
  if (!items) return nullptr;
  // A non-null element that is not a Data, or whose value fails to convert, is still counted in
  // size. For such an element, DataItemJni::ConvertToCoreObject has zeroed its slot or freed what
  // it had duplicated.
  for (int i = 0; i < size; ++i) {
    ScopedLocalRef<jobject> element(env, ArrayListJni::Get(list, i));
    if (element.get()) DataItemJni::ConvertToCoreObject(env, element.get(), &items[i]);
  }
  *count = size;
  return items;
}

// Every lookup runs even after an earlier miss. The lambdas return null without a JNI call when
// the class is null, so one missing class simply nulls all of its ids. The result is true only
// when every id used later is present; the class references are implied by their ids.
bool LoadIds(JNIEnv* env, Ids* ids) {
  /* Each lookup clears what a miss leaves pending, so the next can run. */
  auto cls = [&](const char* name) { return MakeGlobalClass(env, FindAppClass(env, name)); };
  auto field = [&](jclass c, const char* name, const char* sig) {
    jfieldID id = c ? env->GetFieldID(c, name, sig) : nullptr;
    if (!id) env->ExceptionClear();
    return id;
  };
  auto ctor = [&](jclass c) {
    jmethodID id = c ? env->GetMethodID(c, "<init>", "()V") : nullptr;
    if (!id) env->ExceptionClear();
    return id;
  };

  ids->data = cls(DM_CLASS("Data"));
  ids->data_init = ctor(ids->data);
  ids->data_id = field(ids->data, "id", "Ljava/lang/String;");
  ids->data_type = field(ids->data, "dataType", DM_SIG("DataType"));
  ids->data_value = field(ids->data, "dataValue", DM_SIG("DataValue"));

  // Only the DataType.values() array is kept. It maps a native data type number to its enum
  // constant by index. The class itself is a local reference, freed on return.
  ScopedLocalRef<jclass> type(env, FindAppClass(env, DM_CLASS("DataType")));
  jmethodID values =
      type.get() ? env->GetStaticMethodID(type.get(), "values", "()[" DM_SIG("DataType")) : nullptr;
  if (values) {
    ScopedLocalRef<jobject> array(env, env->CallStaticObjectMethod(type.get(), values));
    // The array is made a global reference once, so each conversion indexes it instead of calling
    // values(), which returns a new array on every call.
    if (!env->ExceptionCheck() && array.get()) ids->type_values = static_cast<jobjectArray>(env->NewGlobalRef(array.get()));
  }
  // Clears any exception left by GetStaticMethodID or values(), so the lookups below can run.
  env->ExceptionClear();

  ids->value = cls(DM_CLASS("DataValue"));
  ids->value_init = ctor(ids->value);
  ids->value_bool = field(ids->value, "valueBool", "Z");
  ids->value_int = field(ids->value, "valueInt", "I");
  ids->value_float = field(ids->value, "valueFloat", "D");
  ids->value_string = field(ids->value, "valueString", "Ljava/lang/String;");
  ids->value_enum = field(ids->value, "valueEnum", "J");
  ids->value_time = field(ids->value, "valueTime", "J");

  ids->action = cls(DM_CLASS("Action"));
  ids->action_init = ctor(ids->action);
  ids->action_id = field(ids->action, "id", "Ljava/lang/String;");
  ids->action_token = field(ids->action, "token", "Ljava/lang/String;");
  ids->action_timestamp = field(ids->action, "timestamp", "J");
  ids->action_inputs = field(ids->action, "actionInputDataList", "Ljava/util/List;");
  ids->action_outputs = field(ids->action, "actionOutputDataList", "Ljava/util/List;");

  ids->event = cls(DM_CLASS("Event"));
  ids->event_id = field(ids->event, "id", "Ljava/lang/String;");
  ids->event_type = field(ids->event, "eventType", DM_SIG("EventType"));
  ids->event_items = field(ids->event, "eventDataList", "Ljava/util/List;");

  ids->result = cls(DM_CLASS("ResultItem"));
  ids->result_init = ctor(ids->result);
  ids->result_id = field(ids->result, "id", "Ljava/lang/String;");
  ids->result_code = field(ids->result, "errorCode", "I");
  ids->result_message = field(ids->result, "errorMessage", "Ljava/lang/String;");

  return ids->data_init && ids->data_id && ids->data_type && ids->data_value && ids->type_values && ids->value_init &&
         ids->value_bool && ids->value_int && ids->value_float && ids->value_string && ids->value_enum &&
         ids->value_time && ids->action_init && ids->action_id && ids->action_token && ids->action_timestamp &&
         ids->action_inputs && ids->action_outputs && ids->event_id && ids->event_type && ids->event_items &&
         ids->result_init && ids->result_id && ids->result_code && ids->result_message;
}

// Deletes every global reference made by LoadIds, meaning the five classes and the DataType array,
// then nulls all ids. On a failed load this releases whatever had been made so far.
void DropIds(JNIEnv* env, Ids* ids) {
  for (jobject ref : {static_cast<jobject>(ids->data), static_cast<jobject>(ids->type_values),
                      static_cast<jobject>(ids->value), static_cast<jobject>(ids->action),
                      static_cast<jobject>(ids->event), static_cast<jobject>(ids->result)}) {
    if (ref && env) env->DeleteGlobalRef(ref);
  }
  *ids = Ids{};
}

}  // namespace

bool InitDataModelIDs(JNIEnv* env) {
  // Returns true at once when already loaded. Otherwise it loads into a local Ids, so g_ids never
  // holds a partial set.
  if (g_ready) return true;
  if (!env) return false;
  Ids ids;
  if (!LoadIds(env, &ids)) {
    DropIds(env, &ids);
    return false;
  }
  g_ids = ids;
  g_ready = true;
  return true;
}

void UnInitDataModelIDs(JNIEnv* env) {
  // The flag is cleared before the ids are dropped, so a converter that checks it afterwards
  // returns null instead of using deleted references.
  g_ready = false;
  DropIds(env, &g_ids);
}

// Sets only the field that matches type; every other field keeps its constructor default. An
// unknown type, or a null string_value, gives a DataValue with only defaults.
jobject DataValueJni::Convert2JObject(JNIEnv* env, int type, const data_model_data_value_t* value) {
  if (!env || !g_ready || !value) return nullptr;
  jobject object = env->NewObject(g_ids.value, g_ids.value_init);
  if (!object) {
    env->ExceptionClear();
    return nullptr;
  }
  switch (type) {
    case DATA_TYPE_BOOL: env->SetBooleanField(object, g_ids.value_bool, value->bool_value ? JNI_TRUE : JNI_FALSE); break;
    case DATA_TYPE_INT: env->SetIntField(object, g_ids.value_int, value->int_value); break;
    case DATA_TYPE_FLOAT: env->SetDoubleField(object, g_ids.value_float, value->float_value); break;
    case DATA_TYPE_STRING:
      if (value->string_value) SetStringField(env, object, g_ids.value_string, value->string_value);
      break;
    case DATA_TYPE_ENUM: env->SetLongField(object, g_ids.value_enum, static_cast<jlong>(value->enum_value)); break;
    case DATA_TYPE_TIME: env->SetLongField(object, g_ids.value_time, static_cast<jlong>(value->time_value)); break;
    default: break;
  }
  return object;
}

bool DataValueJni::ConvertToCoreObject(JNIEnv* env, jobject object, int type, data_model_data_value_t* value) {
  if (!value) return false;
  // Zeroed first, so even a false return leaves a defined record whose string_value is null.
  memset(value, 0, sizeof *value);
  if (!env || !g_ready || !object) return false;
  switch (type) {
    case DATA_TYPE_BOOL: value->bool_value = env->GetBooleanField(object, g_ids.value_bool) ? 1 : 0; break;
    case DATA_TYPE_INT: value->int_value = env->GetIntField(object, g_ids.value_int); break;
    case DATA_TYPE_FLOAT: value->float_value = env->GetDoubleField(object, g_ids.value_float); break;
    case DATA_TYPE_STRING: {
      ScopedLocalRef<jstring> text(env, static_cast<jstring>(env->GetObjectField(object, g_ids.value_string)));
      if (text.get()) {
        // The copy belongs to the value record. A null String leaves string_value null and
        // succeeds; false comes only when the copy fails.
        value->string_value = data_model_strdup(StringJni::Jstring2Cstring(env, text.get()).c_str());
        if (!value->string_value) return false;
      }
      break;
    }
    // Only the low 32 bits of the Java long are kept. For example, 4294967297 becomes 1.
    case DATA_TYPE_ENUM: value->enum_value = static_cast<uint32_t>(env->GetLongField(object, g_ids.value_enum)); break;
    case DATA_TYPE_TIME: value->time_value = static_cast<uint32_t>(env->GetLongField(object, g_ids.value_time)); break;
    default: break;
  }
  return true;
}

jobject DataItemJni::Convert2JObject(JNIEnv* env, const data_model_data_item_t* item) {
  if (!env || !g_ready || !item) return nullptr;
  ScopedLocalRef<jobject> data(env, env->NewObject(g_ids.data, g_ids.data_init));
  if (!data.get()) {
    env->ExceptionClear();
    return nullptr;
  }
  if (item->data_id) SetStringField(env, data.get(), g_ids.data_id, item->data_id);
  auto type = static_cast<int>(item->data_type);
  // An ordinal outside the values() array leaves dataType at its constructor default. Reading past
  // the array would throw ArrayIndexOutOfBoundsException.
  if (type >= 0 && type < env->GetArrayLength(g_ids.type_values)) {
    ScopedLocalRef<jobject> constant(env, env->GetObjectArrayElement(g_ids.type_values, type));
    env->SetObjectField(data.get(), g_ids.data_type, constant.get());
  }
  // The value is converted with the same type number as the DataType ordinal. If that conversion
  // fails, null is stored in dataValue.
  ScopedLocalRef<jobject> value(env, DataValueJni::Convert2JObject(env, type, &item->value));
  env->SetObjectField(data.get(), g_ids.data_value, value.get());
  return data.release();
}

bool DataItemJni::ConvertToCoreObject(JNIEnv* env, jobject object, data_model_data_item_t* item) {
  if (!item) return false;
  // Zeroed before the checks, so FreeCoreObject can run on the item after any early false.
  memset(item, 0, sizeof *item);
  if (!env || !g_ready || !object || !env->IsInstanceOf(object, g_ids.data)) return false;
  item->data_id = DupStringField(env, object, g_ids.data_id);
  ScopedLocalRef<jobject> type(env, env->GetObjectField(object, g_ids.data_type));
  // The Java enum ordinal is used as the native data type, which mirrors the values() index used
  // in Convert2JObject.
  item->data_type = static_cast<data_model_data_type_t>(GetEnumOrdinal(env, type.get()));
  ScopedLocalRef<jobject> value(env, env->GetObjectField(object, g_ids.data_value));
  // A failure counts only when a dataValue object existed. A null dataValue leaves a zeroed value
  // and the item still succeeds. On failure, the id already duplicated is released through
  // FreeCoreObject.
  if (!DataValueJni::ConvertToCoreObject(env, value.get(), item->data_type, &item->value) && value.get()) {
    FreeCoreObject(item);
    return false;
  }
  return true;
}

void DataItemJni::FreeCoreObject(data_model_data_item_t* item) { data_model_release_data_item(item); }

jobject ActionJni::Convert2JObject(JNIEnv* env, const zr_iot_data_model_action_t* action) {
  if (!env || !g_ready || !action) return nullptr;
  ScopedLocalRef<jobject> object(env, env->NewObject(g_ids.action, g_ids.action_init));
  if (!object.get()) {
    env->ExceptionClear();
    return nullptr;
  }
  // A null id or token becomes "", because SetStringField goes through NewText.
  SetStringField(env, object.get(), g_ids.action_id, action->action_id);
  SetStringField(env, object.get(), g_ids.action_token, action->token);
  env->SetLongField(object.get(), g_ids.action_timestamp, static_cast<jlong>(action->timestamp));
  // Null or empty input and output arrays give empty ArrayLists, not null fields.
  ScopedLocalRef<jobject> inputs(env, NewDataList(env, action->input_data, action->input_data_num));
  ScopedLocalRef<jobject> outputs(env, NewDataList(env, action->output_data, action->output_data_num));
  env->SetObjectField(object.get(), g_ids.action_inputs, inputs.get());
  env->SetObjectField(object.get(), g_ids.action_outputs, outputs.get());
  return object.release();
}

data_model_data_item_t* ActionJni::ConvertOutputs(JNIEnv* env, jobject object, int* count) {
  *count = 0;
  if (!env || !g_ready || !object) return nullptr;
  // A null actionOutputDataList field gives null with *count 0. Otherwise the caller owns the
  // returned array of *count items.
  ScopedLocalRef<jobject> list(env, env->GetObjectField(object, g_ids.action_outputs));
  return ConvertDataList(env, list.get(), count);
}

bool EventJni::ConvertToCoreObject(JNIEnv* env, jobject object, zr_iot_data_model_event_t* event) {
  if (!event) return false;
  memset(event, 0, sizeof *event);
  if (!env || !g_ready || !object || !env->IsInstanceOf(object, g_ids.event)) return false;
  event->event_id = DupStringField(env, object, g_ids.event_id);
  ScopedLocalRef<jobject> type(env, env->GetObjectField(object, g_ids.event_type));
  event->type = static_cast<unsigned int>(GetEnumOrdinal(env, type.get()));
  ScopedLocalRef<jobject> list(env, env->GetObjectField(object, g_ids.event_items));
  event->data = ConvertDataList(env, list.get(), &event->data_num);
  // A positive size with null data means HAL_Malloc failed. The duplicated event id is then freed.
  // An empty or null list gives null data with data_num 0 and still succeeds.
  if (ArrayListJni::Size(list.get()) > 0 && !event->data) {
    FreeCoreObject(event);
    return false;
  }
  return true;
}

// Frees the id and every item, then zeroes the record, so its pointers are null afterwards.
void EventJni::FreeCoreObject(zr_iot_data_model_event_t* event) {
  if (!event) return;
  HAL_Free(const_cast<char*>(event->event_id));
  data_model_free_data_items(event->data, event->data_num);
  memset(event, 0, sizeof *event);
}

// Maps 0 to "", and 1 to 3 to their fixed phrases. Any other code, negatives included, gives
// "report failed".
const char* ResultItemJni::MessageOf(int code) {
  switch (code) {
    case 0: return "";
    case 1: return "rejected";
    case 2: return "no response";
    case 3: return "local timeout";
    default: return "report failed";
  }
}

// The message is derived from code, so the Java object always carries a matching pair. A null id
// becomes "".
jobject ResultItemJni::Convert2JObject(JNIEnv* env, const char* id, int code) {
  if (!env || !g_ready) return nullptr;
  ScopedLocalRef<jobject> object(env, env->NewObject(g_ids.result, g_ids.result_init));
  if (!object.get()) {
    env->ExceptionClear();
    return nullptr;
  }
  SetStringField(env, object.get(), g_ids.result_id, id);
  env->SetIntField(object.get(), g_ids.result_code, code);
  SetStringField(env, object.get(), g_ids.result_message, MessageOf(code));
  return object.release();
}

}  // namespace iot::jni
