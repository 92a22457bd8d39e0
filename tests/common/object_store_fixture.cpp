/*
 * Sets up the object store in a private scratch directory. It copies the test CA's server
 * certificate and key there, fills the nginx config template with the directory, a free HTTPS port
 * and the simulator's control port, and starts nginx. It then posts that upstream to the
 * simulator's storage control and keeps the domain the simulator answers with. Objects are read
 * straight from the "objects" subdirectory at their request path.
 */
#include "common/object_store_fixture.h"

#include <sys/stat.h>

#include <cjson/cJSON.h>

#include "common/http_fixture.h"
#include "platform/peer_util.h"

namespace zr_test {

namespace {

// The search resumes after the inserted text, so a replacement that contains from is not
// rescanned: replacing "a" with "aa" in "aa" finds 0, then 2, and ends with "aaaa".
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

ObjectStore::ObjectStore() = default;
ObjectStore::~ObjectStore() = default;

bool ObjectStore::start(const TestCa& ca, const Cloudsim& sim, std::string* error, bool direct) {
  const std::string dir = dir_.path();
  for (const char* sub : {"/objects", "/tmp"}) mkdir((dir + sub).c_str(), 0755);
  for (const auto& [from, to] : {std::pair{ca.server_cert(), "server.pem"}, std::pair{ca.server_key(), "server.key"}}) {
    std::string text = ReadText(from);
    WriteFile(dir_.file(to), text.data(), text.size());
  }
  const std::string tmpl = ReadText(std::string(ZR_SOURCE_DIR) + "/tests/runtime/http_peers/vault_nginx.conf.in");
  // Two attempts: a port found free can be taken by someone else before nginx binds it.
  for (int attempt = 0; attempt < 2 && !process_; ++attempt) {
    https_port_ = FreeLoopbackPort();
    std::string conf = tmpl;
    replace_all(conf, "@DIR@", dir);
    replace_all(conf, "@HTTPS_PORT@", std::to_string(https_port_));
    replace_all(conf, "@VERIFY_PORT@", std::to_string(sim.control_port()));
    WriteFile(dir_.file("nginx.conf"), conf.data(), conf.size());
    process_ = std::make_unique<PeerProcess>(
        std::vector<std::string>{"nginx", "-p", dir, "-c", dir_.file("nginx.conf"), "-e", dir_.file("error.log")});
    // A failed spawn or no listener within 5 s drops the process, and the loop's condition then
    // allows one more try on a new port.
    if (!process_->started() || !WaitForListener(https_port_, 5000)) process_.reset();
  }
  if (!process_) {
    *error = "nginx did not start: " + ReadText(dir_.file("error.log"));
    return false;
  }
  std::string response;
  std::string body = "{\"upstream\":\"127.0.0.1:" + std::to_string(https_port_) +
                     "\",\"direct\":" + (direct ? "true" : "false") + "}";
  if (sim.control("POST", "/_test/storage/vault", body, &response) != 200) {
    *error = "cloudsim refused the object store: " + response;
    return false;
  }
  // A body that is not JSON, or has no string "domain", leaves domain_ empty, so start returns
  // false without setting *error.
  cJSON* root = cJSON_Parse(response.c_str());
  const cJSON* domain = cJSON_GetObjectItemCaseSensitive(root, "domain");
  if (cJSON_IsString(domain)) domain_ = domain->valuestring;
  cJSON_Delete(root);
  return !domain_.empty();
}

std::string ObjectStore::object(const std::string& path) const { return ReadText(dir_.file("objects" + path)); }

// This checks existence with stat, so a zero-byte object counts as present even though object()
// returns "" for it, as it does for a missing one.
bool ObjectStore::has_object(const std::string& path) const {
  struct stat st;
  return stat(dir_.file("objects" + path).c_str(), &st) == 0;
}

}  // namespace zr_test
