#include "desktop/src/updater/test_release.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <cstring>
#include <stdexcept>

#include "base/base64.h"
#include "base/random.h"

namespace desktop::updater::testing {

namespace {

EVP_PKEY* asKey(void* p) { return static_cast<EVP_PKEY*>(p); }

std::string blake2b(const std::string& data) {
  unsigned char out[64];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_blake2b512(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

SigningKey::SigningKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    throw std::runtime_error("cannot make an Ed25519 key");
  }
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
  size_t len = pub_.size();
  EVP_PKEY_get_raw_public_key(key, pub_.data(), &len);
  // Without the random source the id stays zero, which still names a test key.
  if (auto id = base::randomBytes(keyId_.size()))
    std::memcpy(keyId_.data(), id->data(), id->size());
}

SigningKey::~SigningKey() { EVP_PKEY_free(asKey(pkey_)); }

std::string SigningKey::signRaw(const std::string& message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, asKey(pkey_));
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  EVP_MD_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(sig), len);
}

std::string SigningKey::public_key_setting() const {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(keyId_.data()), keyId_.size());
  raw.append(reinterpret_cast<const char*>(pub_.data()), pub_.size());
  std::string file =
      "untrusted comment: minisign public key made by a test\n" + base::base64Encode(raw) + "\n";
  return base::base64Encode(file);
}

std::string SigningKey::sign(const std::string& data, bool prehashed,
                             const std::string& trustedComment) {
  std::string sig = signRaw(prehashed ? blake2b(data) : data);
  std::string raw = prehashed ? "ED" : "Ed";
  raw.append(reinterpret_cast<const char*>(keyId_.data()), keyId_.size());
  raw += sig;
  std::string global = signRaw(sig + trustedComment);
  return "untrusted comment: signature from a test key\n" + base::base64Encode(raw) +
         "\ntrusted comment: " + trustedComment + "\n" + base::base64Encode(global) + "\n";
}

std::string make_package(const std::map<std::string, std::string>& files) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out(1 << 20, '\0');
  for (const auto& [_, data] : files) out.resize(out.size() + data.size() * 2 + 4096);
  size_t used = 0;
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, data] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

ReleaseServer::ReleaseServer() {
  auto l = base::http::Listener::listen("127.0.0.1:0");
  if (!l) throw std::runtime_error(l.error().message());
  address_ = l->address();
  server_ = std::make_unique<base::http::Server>(
      [this](base::http::ResponseWriter& w, base::http::Request& r) { serve(w, r); });
  thread_ =
      std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
}

ReleaseServer::~ReleaseServer() {
  server_->close();
  if (thread_.joinable()) thread_.join();
}

void ReleaseServer::set_manifest(std::string body, int status) {
  std::lock_guard lock(mu_);
  manifest_ = std::move(body);
  manifestStatus_ = status;
}

void ReleaseServer::offer(const std::string& version, const std::string& signatureFile,
                          const std::string& notesJson) {
  set_manifest(R"({"version":")" + version + R"(","notes":)" + notesJson + R"(,"url":")" +
               package_url() + R"(","signature":")" + base::base64Encode(signatureFile) + R"("})");
}

void ReleaseServer::set_package(std::string bytes, bool contentLength, size_t pieces, int status) {
  std::lock_guard lock(mu_);
  package_ = std::move(bytes);
  contentLength_ = contentLength;
  pieces_ = std::max<size_t>(pieces, 1);
  packageStatus_ = status;
}

void ReleaseServer::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  std::unique_lock lock(mu_);
  if (r.path() == "/latest.json") {
    ++manifestRequests_;
    std::string body = manifest_;
    int status = manifestStatus_;
    lock.unlock();
    w.header().set("Content-Type", "application/json");
    w.writeHeader(status);
    (void)w.write(body);
    return;
  }
  if (r.path() == "/package.tar.gz") {
    ++packageRequests_;
    std::string body = package_;
    bool withLength = contentLength_;
    size_t pieces = pieces_;
    int status = packageStatus_;
    lock.unlock();
    w.header().set("Content-Type", "application/gzip");
    if (withLength) w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(status);
    size_t step = (body.size() + pieces - 1) / pieces;
    for (size_t off = 0; off < body.size(); off += step) {
      if (!w.write(std::string_view(body).substr(off, step))) return;
      (void)w.flush();
    }
    return;
  }
  lock.unlock();
  base::http::notFound(w, r);
}

}  // namespace desktop::updater::testing
