#include "runner/internal/gitops/git_askpass.h"

#include <stdlib.h>

#include <utility>

#include "base/env.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/random.h"
#include "base/strings.h"

namespace runner::gitops {
namespace {

constexpr size_t kNonceBytes = 32;
constexpr size_t kMaxCredential = 4096;

base::Result<std::string> newNonce() {
  auto nonce = base::randomHex(kNonceBytes);
  if (!nonce) return base::fail(base::Error("no random bytes"));
  return nonce;
}

void forbidden(base::http::ResponseWriter& w) {
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(403);
  (void)w.write("forbidden");
}

}  // namespace

std::string promptHost(std::string_view prompt) {
  size_t open = prompt.find('\'');
  if (open == std::string_view::npos) return {};
  size_t close = prompt.find('\'', open + 1);
  if (close == std::string_view::npos) return {};
  std::string_view url = prompt.substr(open + 1, close - open - 1);
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(rest);
}

credentialSession::~credentialSession() { Close(); }

std::vector<std::string> credentialSession::args() const {
  std::vector<std::string> out{"-c", "credential.helper="};
  if (!host_.empty()) {
    out.push_back("-c");
    out.push_back("credential.https://" + host_ + ".username=" + login_);
  }
  return out;
}

std::vector<std::string> credentialSession::env(const std::string& exe) const {
  return {"GIT_ASKPASS=" + exe, "VEMORA_ASKPASS=1", "VEMORA_ASKPASS_ADDR=http://" + address_,
          "VEMORA_ASKPASS_NONCE=" + nonce_};
}

void credentialSession::serve(base::http::ResponseWriter& w, base::http::Request& r) {
  if (r.path() != "/credential") return base::http::notFound(w, r);
  if (!base::constantTimeEqual(r.queryValue("nonce"), nonce_)) return forbidden(w);
  // git names the URL it asks for; another host's prompt (another remote of the same command)
  // gets nothing.
  std::string asked = promptHost(r.queryValue("prompt"));
  if (host_.empty() || !base::equalFold(asked, host_)) return forbidden(w);
  std::string value;
  {
    std::lock_guard lk(mu_);
    if (closed_) return forbidden(w);
    value = r.queryValue("want") == "username" ? login_ : token_;
  }
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(200);
  (void)w.write(value);
}

void credentialSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (srv_) {
    auto [ctx, cancel] = base::withTimeout(base::Context::background(), std::chrono::seconds(2));
    (void)srv_->shutdown(ctx);
    cancel();
    srv_->close();
  }
  if (serving_.joinable()) serving_.join();
  std::lock_guard lk(mu_);
  std::fill(token_.begin(), token_.end(), '\0');
  token_.clear();
}

base::Result<std::unique_ptr<credentialSession>> startCredentialSession(std::string host,
                                                                        std::string login,
                                                                        std::string token) {
  if (login.empty() || token.empty()) {
    return base::fail(base::inputErr("credential session needs a login and a token"));
  }
  auto nonce = newNonce();
  if (!nonce) return base::fail(nonce.error());
  auto listener = base::http::Listener::listen("127.0.0.1:0");
  if (!listener) return base::fail(listener.error());

  std::unique_ptr<credentialSession> s(new credentialSession());
  s->host_ = std::move(host);
  s->login_ = std::move(login);
  s->token_ = std::move(token);
  s->nonce_ = std::move(*nonce);
  s->address_ = listener->address();
  base::http::ServerOptions opts;
  opts.readHeaderTimeout = std::chrono::seconds(5);
  credentialSession* self = s.get();
  s->srv_ = std::make_unique<base::http::Server>(
      [self](base::http::ResponseWriter& w, base::http::Request& r) { self->serve(w, r); }, opts);
  s->serving_ = std::jthread([srv = s->srv_.get(), l = std::move(*listener)]() mutable {
    (void)srv->serve(std::move(l));
  });
  return s;
}

int RunAskpass(std::string_view prompt, const std::string& addr, const std::string& nonce,
               std::FILE* out) {
  std::string lowered = base::lowerASCII(base::trimView(prompt));
  const char* want = lowered.starts_with("username") ? "username" : "password";
  if (addr.empty() || nonce.empty()) return 1;

  base::http::ClientOptions opts;
  opts.timeout = std::chrono::seconds(10);
  base::http::Client client(opts);
  base::http::ClientRequest req;
  req.url = addr + "/credential?want=" + want + "&nonce=" + base::http::queryEscape(nonce) +
            "&prompt=" + base::http::queryEscape(prompt);
  std::string piece;
  bool got = false;
  int status = 0;
  auto resp = client.stream(
      base::Context::background(), req,
      [&](std::string_view chunk) -> base::Status {
        // One read: whatever the first piece holds, at most 4096 bytes.
        piece.assign(chunk.substr(0, kMaxCredential));
        got = true;
        return base::fail(base::Error("enough"));
      },
      [&](const base::http::ClientResponse& head) -> base::Status {
        status = head.status;
        if (status != 200) return base::fail(base::Error("refused"));
        return {};
      });
  if (!resp && !got) return 1;
  if (status != 200 || piece.empty()) return 1;
  piece.push_back('\n');
  if (std::fwrite(piece.data(), 1, piece.size(), out) != piece.size()) return 1;
  if (std::fflush(out) != 0) return 1;
  return 0;
}

RemoteInfo remoteForCommand(const base::Context& ctx, const std::string& dir,
                            const std::vector<std::string>& args) {
  if (args.empty() || args.front() != "clone") return remoteInfoOf(ctx, dir);
  RemoteInfo out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-")) continue;
    ParsedRemote p = parseRemoteURL(args[i]);
    out.protocol = p.protocol;
    out.host = p.host;
    out.path = p.path;
    out.user = p.user;
    break;
  }
  return out;
}

}  // namespace runner::gitops
