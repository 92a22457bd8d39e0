// libFuzzer target for the cloud storage down-message parser: every input is
// parsed as a reply of each request type and as a server push, and what comes
// out must hold the parser's promises (bounded counts, terminated texts).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cloud_storage/cs_signaling_message.h"

namespace {

void check_text(const char* text, size_t size) {
  if (strnlen(text, size) >= size) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cs_down_message m;
  if (cs_down_message_parse(reinterpret_cast<const char*>(data), size, &m) != 0) {
    if (m.root) abort();
    return 0;
  }
  if (!m.client_token) abort();
  (void)cs_down_message_code(&m);

  cs_plan_entry plans[CS_MAX_PLAN_ENTRIES];
  if (cs_down_message_plans(&m, plans) > CS_MAX_PLAN_ENTRIES) abort();

  static cs_bucket_entry buckets[CS_MAX_BUCKET_ENTRIES];
  uint8_t n = cs_down_message_buckets(&m, buckets);
  if (n > CS_MAX_BUCKET_ENTRIES) abort();
  for (uint8_t i = 0; i < n; ++i) {
    const cs_bucket_info& b = buckets[i].info;
    check_text(b.secret_id, sizeof(b.secret_id));
    check_text(b.secret_key, sizeof(b.secret_key));
    check_text(b.security_token, sizeof(b.security_token));
    check_text(b.path_prefix, sizeof(b.path_prefix));
    check_text(b.file_base, sizeof(b.file_base));
    check_text(b.endpoint, sizeof(b.endpoint));
    check_text(b.session_key, sizeof(b.session_key));
    check_text(b.thumbnail_expire_tag, sizeof(b.thumbnail_expire_tag));
    if (buckets[i].valid && buckets[i].expire_s <= 0) abort();
  }

  cs_plan_change change;
  if (cs_down_message_plan_change(&m, &change) == 0) {
    check_text(change.package_type, sizeof(change.package_type));
    check_text(change.reason, sizeof(change.reason));
  }
  cs_down_message_free(&m);
  return 0;
}
