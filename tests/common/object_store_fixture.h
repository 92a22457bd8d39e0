/*
 * The object store of cloud recording for tests and tools: nginx (WebDAV PUT
 * over HTTPS with the test CA's certificate, chunked bodies, objects stored
 * on disk at their request path) behind the cloud simulator's signature
 * check, and the simulator's storage service pointed at it, so that the
 * buckets it issues upload here.
 *
 * Start the simulator first; the store registers itself with it. Buckets
 * name the simulator's relay by default (which can inject faults), or nginx
 * itself when started with direct = true.
 */
#ifndef TESTS_COMMON_OBJECT_STORE_FIXTURE_H
#define TESTS_COMMON_OBJECT_STORE_FIXTURE_H

#include <memory>
#include <string>

#include "common/cloudsim_fixture.h"
#include "common/temp_dir.h"

namespace zr_test {

class PeerProcess;

class ObjectStore {
 public:
  ObjectStore();
  ~ObjectStore();
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  /* Starts nginx with the CA's server certificate and registers it with the
   * simulator. False with *error set on failure. */
  bool start(const TestCa& ca, const Cloudsim& sim, std::string* error, bool direct = false);

  int https_port() const { return https_port_; }
  /* "host:port" the buckets name as their "storageDomain". */
  const std::string& domain() const { return domain_; }
  /* The stored bytes of the object at request path (e.g.
   * "/media/p/d/ch0/x.m4s"); "" when missing. */
  std::string object(const std::string& path) const;
  bool has_object(const std::string& path) const;

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int https_port_ = -1;
  std::string domain_;
};

}  // namespace zr_test

#endif /* TESTS_COMMON_OBJECT_STORE_FIXTURE_H */
