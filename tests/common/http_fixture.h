// Real HTTP peers for the HTTP client tests, started on free loopback ports
// and always stopped at the end: nginx (plain, HTTPS with a test CA, WebDAV
// PUT, static files), the scripted Python server for replies nginx will not
// produce, and `openssl s_server` with a certificate nobody trusts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/peer_util.h"

namespace zr_test {

// TLS material made with openssl at test time (see
// tests/runtime/http_peers/make_test_ca.sh): ca.pem, server.pem/.key signed
// by it, and a self-signed untrusted.pem/.key.
class HttpTestCa {
 public:
  HttpTestCa();
  bool ok() const { return ok_; }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string ca_pem() const;  // the CA certificate text

 private:
  TempDir dir_;
  bool ok_ = false;
};

// nginx serving <root>/www on http_port and https_port, WebDAV PUT under /dav/.
class NginxPeer {
 public:
  explicit NginxPeer(const HttpTestCa& ca);
  bool ok() const { return ok_; }
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string www() const { return dir_.file("www"); }
  std::string http_url(const std::string& path) const;
  std::string https_url(const std::string& path, const std::string& host = "localhost") const;

 private:
  TempDir dir_;
  std::unique_ptr<PeerProcess> process_;
  int http_port_ = -1;
  int https_port_ = -1;
  bool ok_ = false;
};

// tests/runtime/http_peers/scripted_server.py; with a CA it speaks TLS using
// the CA's server certificate.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(const HttpTestCa* ca = nullptr);
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<PeerProcess> process_;
  bool tls_ = false;
  int port_ = -1;
};

// `openssl s_server -www` with the CA's untrusted self-signed certificate.
class UntrustedTlsPeer {
 public:
  explicit UntrustedTlsPeer(const HttpTestCa& ca);
  bool ok() const { return ok_; }
  int port() const { return port_; }

 private:
  std::unique_ptr<PeerProcess> process_;
  int port_ = -1;
  bool ok_ = false;
};

// True once a TCP connection to 127.0.0.1:port succeeds, within timeout_ms.
bool WaitForListener(int port, int timeout_ms);

// Reads a whole file as text ("" when missing).
std::string ReadText(const std::string& path);

}  // namespace zr_test
