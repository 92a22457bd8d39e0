#include "av/zeva_engine_library.h"

#include "platform/hal_library.h"

namespace {

struct EngineLibrary {
  decltype(&getZEVAShareInstance) get_instance;
  decltype(&destroyZEVAShareInstance) destroy_instance;
};

/* The engine library, opened once; null when it or an entry point is missing. */
const EngineLibrary* engine_library() {
  static EngineLibrary api;
  static const bool loaded = [] {
    void* lib = hal_library_open("libmirovasdk.so", "ZR_IOT_RTC_ENGINE_LIB");
    return hal_library_bind(lib, "getZEVAShareInstance", &api.get_instance) &&
           hal_library_bind(lib, "destroyZEVAShareInstance", &api.destroy_instance);
  }();
  return loaded ? &api : nullptr;
}

}  // namespace

mirova::IZEVACloud* zeva_engine_get_instance(void* context) {
  const EngineLibrary* library = engine_library();
  return library != nullptr ? library->get_instance(context) : nullptr;
}

void zeva_engine_destroy_instance(void) {
  // Only reached after an instance was handed out, so the library is open.
  const EngineLibrary* library = engine_library();
  if (library != nullptr) library->destroy_instance();
}
