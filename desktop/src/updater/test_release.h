#pragma once

// Test stand-ins for the release side: a minisign key pair made with OpenSSL, packages built with
// libarchive, and a loopback server of the manifest and the package.

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/http/server.h"

namespace desktop::updater::testing {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // The Base64 of the public-key file, as the configuration holds it.
  std::string public_key_setting() const;
  // A minisign signature file of `data`.
  std::string sign(const std::string& data, bool prehashed = true,
                   const std::string& trustedComment = "timestamp:1765000000\tfile:vemora.tar.gz");

 private:
  std::string signRaw(const std::string& message) const;
  void* pkey_ = nullptr;
  std::array<uint8_t, 8> keyId_{};
  std::array<uint8_t, 32> pub_{};
};

// A gzip tar archive of the given regular files (name to content), in name order.
std::string make_package(const std::map<std::string, std::string>& files);

// Serves "/latest.json" and "/package.tar.gz" on 127.0.0.1.
class ReleaseServer {
 public:
  ReleaseServer();
  ~ReleaseServer();

  std::string base_url() const { return "http://" + address_; }
  std::string manifest_url() const { return base_url() + "/latest.json"; }
  std::string package_url() const { return base_url() + "/package.tar.gz"; }

  void set_manifest(std::string body, int status = 200);
  // A manifest offering `version` with the package's signature.
  void offer(const std::string& version, const std::string& signatureFile,
             const std::string& notesJson = "null");
  // The package, sent in `pieces` flushed writes, with or without a Content-Length.
  void set_package(std::string bytes, bool contentLength = true, size_t pieces = 4,
                   int status = 200);

  int manifest_requests() const { return manifestRequests_.load(); }
  int package_requests() const { return packageRequests_.load(); }

 private:
  void serve(base::http::ResponseWriter& w, base::http::Request& r);

  std::string address_;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::string manifest_;
  int manifestStatus_ = 404;
  std::string package_;
  bool contentLength_ = true;
  size_t pieces_ = 1;
  int packageStatus_ = 404;
  std::atomic<int> manifestRequests_{0};
  std::atomic<int> packageRequests_{0};
};

}  // namespace desktop::updater::testing
