/*
 * Natives of IoTDataModelSessionImpl and the data model callbacks that reach it.
 */
#include "jni/jni_data_model.h"

#include <atomic>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "jni/jni_collection.h"
#include "jni/jni_converter.h"
#include "jni/jni_helper.h"
#include "zr_hal.h"
#include "zr_iot_data_model.h"

namespace iot::jni {

namespace {

constexpr const char* kDataModelClass = "com/corvani/mirova/iot/IoTDataModelSessionImpl";
#define DM_SIG(name) "Lcom/corvani/mirova/iot/QVIoTDataModelSession$" name ";"

/* The session singleton, global; read by the loop thread. */
std::atomic<jobject> g_session{nullptr};
/* Whether this binding started the SDK's data model (and so stops it). */
std::atomic<bool> g_started{false};

/* Output items of the last action: the SDK copies them into the reply after
 * the action callback has returned, so they live until the next action (all
 * actions run on the loop thread) or until unload. */
data_model_data_item_t* g_action_outputs = nullptr;
int g_action_output_count = 0;

void FreeActionOutputs() {
  for (int i = 0; i < g_action_output_count; ++i) DataItemJni::FreeCoreObject(&g_action_outputs[i]);
  HAL_Free(g_action_outputs);
  g_action_outputs = nullptr;
  g_action_output_count = 0;
}

/* The pending Java callback of one report, and for a property report the
 * per-item results gathered into one Java call. */
struct ReportCollector {
  jobject callback; /* global, may be null */
  int expected;     /* results due: the item count, 1 for an event */
  std::vector<std::string> ids;
  std::vector<int> codes;
};

/* Reports the SDK has not settled yet. Shutdown drops them (the SDK then
 * never settles them), so that their Java callbacks are not kept forever. */
std::mutex g_reports_mu;
std::set<ReportCollector*> g_reports;

ReportCollector* NewReport(jobject callback, int expected) {
  auto* report = new (std::nothrow) ReportCollector{callback, expected, {}, {}};
  if (!report) return nullptr;
  std::lock_guard<std::mutex> lock(g_reports_mu);
  g_reports.insert(report);
  return report;
}

/* Takes report out of the pending set; false when shutdown dropped it. */
bool TakeReport(ReportCollector* report) {
  std::lock_guard<std::mutex> lock(g_reports_mu);
  return g_reports.erase(report) == 1;
}

void FreeReport(JNIEnv* env, ReportCollector* report) {
  if (env && report->callback) env->DeleteGlobalRef(report->callback);
  delete report;
}

/* ---- SDK callbacks (loop thread) ---- */

void OnPropertyReportResult(const char* data_id, void* user_data, int result) {
  auto* report = static_cast<ReportCollector*>(user_data);
  {
    std::lock_guard<std::mutex> lock(g_reports_mu);
    if (g_reports.count(report) == 0) return;
    report->ids.emplace_back(data_id ? data_id : "");
    report->codes.push_back(result);
    if (static_cast<int>(report->ids.size()) < report->expected) return;
    g_reports.erase(report);
  }
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (env) {
    ScopedLocalRef<jobject> list(env, ArrayListJni::NewArrayList());
    for (size_t i = 0; list.get() && i < report->ids.size(); ++i) {
      ScopedLocalRef<jobject> item(env, ResultItemJni::Convert2JObject(env, report->ids[i].c_str(), report->codes[i]));
      if (item.get()) ArrayListJni::Add(list.get(), item.get());
    }
    /* Always onSuccess: the per-item codes carry the outcome. */
    InvokeValueCallback(env, report->callback, 0, nullptr, list.get());
  }
  FreeReport(env, report);
}

void OnPropertyControl(const char*, const data_model_data_item_t* item) {
  jobject session = g_session.load();
  if (!session) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return;
  ScopedLocalRef<jobject> data(env, DataItemJni::Convert2JObject(env, item));
  InvokeImplVoidMethod(env, session, "onNativeReceivePropertyChanged", "(" DM_SIG("Data") ")V", data.get());
}

void OnEventReportResult(const char*, void* user_data, int result) {
  auto* report = static_cast<ReportCollector*>(user_data);
  if (!TakeReport(report)) return;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  InvokeSimpleCallback(env, report->callback, result, ResultItemJni::MessageOf(result));
  FreeReport(env, report);
}

int OnAction(const char*, zr_iot_data_model_action_t* action) {
  FreeActionOutputs();
  jobject session = g_session.load();
  if (!session || !action) return 0;
  ScopedJEnv scoped;
  JNIEnv* env = scoped.GetEnv();
  if (!env) return 0;
  ScopedLocalRef<jobject> object(env, ActionJni::Convert2JObject(env, action));
  int result = InvokeImplIntMethod(env, session, "onNativeReceiveNewAction", "(" DM_SIG("Action") ")I", 0,
                                   object.get());
  g_action_outputs = ActionJni::ConvertOutputs(env, object.get(), &g_action_output_count);
  action->output_data = g_action_outputs;
  action->output_data_num = g_action_output_count;
  return result;
}

/* ---- natives ---- */

void NativeReportProperty(JNIEnv* env, jobject, jobject list, jobject callback) {
  jobject mine = callback ? env->NewGlobalRef(callback) : nullptr;
  auto drop = [&](int code, const char* message) {
    InvokeValueCallback(env, mine, code, message, nullptr);
    if (mine) env->DeleteGlobalRef(mine);
  };
  int count = ArrayListJni::Size(list);
  if (count <= 0) {
    drop(-3, "empty property list");
    return;
  }
  std::vector<data_model_data_item_t> items(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    ScopedLocalRef<jobject> element(env, ArrayListJni::Get(list, i));
    DataItemJni::ConvertToCoreObject(env, element.get(), &items[i]);
  }
  ReportCollector* report = NewReport(mine, count);
  int rc = report ? zr_iot_data_model_report_property(items.data(), count, report) : -2;
  for (auto& item : items) DataItemJni::FreeCoreObject(&item);
  if (rc != 0) {
    /* A shutdown racing this call may have dropped the report, callback included. */
    bool ours = !report || TakeReport(report);
    delete (ours ? report : nullptr);
    if (ours) drop(rc, "");
  }
}

void NativeReportEvent(JNIEnv* env, jobject, jobject event_object, jobject callback) {
  zr_iot_data_model_event_t event;
  if (!EventJni::ConvertToCoreObject(env, event_object, &event)) {
    InvokeSimpleCallback(env, callback, -3, "");
    return;
  }
  ReportCollector* report = NewReport(callback ? env->NewGlobalRef(callback) : nullptr, 1);
  int rc = report ? zr_iot_data_model_report_event(&event, 1, report) : -2;
  EventJni::FreeCoreObject(&event);
  if (rc != 0) {
    if (report && TakeReport(report)) FreeReport(env, report);
    InvokeSimpleCallback(env, callback, rc, "");
  }
}

const JNINativeMethod kDataModelMethods[] = {
    util::NativeMethod("nativeReportProperty", "(Ljava/util/List;Lcom/corvani/mirova/iot/QVIoTValueCallback;)V",
     reinterpret_cast<void*>(NativeReportProperty)),
    util::NativeMethod("nativeReportEvent", "(" DM_SIG("Event") "Lcom/corvani/mirova/iot/QVIoTCallback;)V",
     reinterpret_cast<void*>(NativeReportEvent)),
};

}  // namespace

bool RegisterDataModelNatives(JNIEnv* env) {
  InitDataModelIDs(env);
  return util::RegisterNativeMethods(env, kDataModelClass, kDataModelMethods,
                                     static_cast<int>(sizeof kDataModelMethods / sizeof kDataModelMethods[0])) == 1;
}

void InitDataModelBinding(JNIEnv* env) {
  if (!g_session.load()) {
    jobject session = AcquireImplSingletonGlobalRef(env, kDataModelClass);
    jobject expected = nullptr;
    if (session && !g_session.compare_exchange_strong(expected, session)) env->DeleteGlobalRef(session);
  }
  if (zr_iot_data_model_init(OnPropertyReportResult, OnPropertyControl, OnEventReportResult, OnAction) == 0) {
    g_started.store(true);
  }
}

void UnInitDataModelBinding() {
  if (g_started.exchange(false)) zr_iot_data_model_deinit();
}

void DropDataModelReports(JNIEnv* env) {
  std::set<ReportCollector*> dropped;
  {
    std::lock_guard<std::mutex> lock(g_reports_mu);
    dropped.swap(g_reports);
  }
  for (ReportCollector* report : dropped) FreeReport(env, report);
}

void ReleaseDataModelBinding(JNIEnv* env) {
  DropDataModelReports(env);
  jobject session = g_session.exchange(nullptr);
  if (env && session) env->DeleteGlobalRef(session);
  FreeActionOutputs();
  UnInitDataModelIDs(env);
}

}  // namespace iot::jni
