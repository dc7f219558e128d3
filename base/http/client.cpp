#include "base/http/client.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <algorithm>
#include <mutex>
#include <string_view>

#include "base/strings.h"

namespace base::http {

using namespace std::string_view_literals;

namespace {

// libcurl and the many libraries it brings are opened at the first transfer, not when the program
// starts: most runs of the runner never make one.
// clang-format off
#define VEMORA_CURL_FUNCTIONS(X) \
  X(global_init) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_strerror) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_info_read) \
  X(multi_poll) \
  X(multi_wakeup) \
  X(share_init) \
  X(share_cleanup) \
  X(share_setopt) \
  X(slist_append) \
  X(slist_free_all)
// clang-format on

struct Curl {
#define VEMORA_CURL_FIELD(name) decltype(&::curl_##name) name = nullptr;
  VEMORA_CURL_FUNCTIONS(VEMORA_CURL_FIELD)
#undef VEMORA_CURL_FIELD
  std::string missing;  // why it could not be loaded; empty when loaded
};

const Curl& curl() {
  static const Curl loaded = [] {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      c.missing = why != nullptr ? why : "libcurl.so.4 cannot be loaded";
      return c;
    }
#define VEMORA_CURL_LOAD(name)                                              \
  c.name = reinterpret_cast<decltype(c.name)>(::dlsym(lib, "curl_" #name)); \
  if (c.name == nullptr && c.missing.empty()) c.missing = "libcurl lacks curl_" #name;
    VEMORA_CURL_FUNCTIONS(VEMORA_CURL_LOAD)
#undef VEMORA_CURL_LOAD
    // Loaded once for the life of the process; never closed.
    if (c.missing.empty()) c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return loaded;
}

// The URL as errors may show it: no credentials, query or fragment.
std::string shownUrl(std::string_view url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("?#", start);
  std::string_view head = url.substr(0, end);
  size_t pathStart = head.find('/', start);
  std::string_view authority = head.substr(
      start, pathStart == std::string_view::npos ? std::string_view::npos : pathStart - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(head);
  std::string out(head.substr(0, start));
  out += authority.substr(at + 1);
  if (pathStart != std::string_view::npos) out += head.substr(pathStart);
  return out;
}

struct Transfer {
  const ClientOptions* opt = nullptr;
  const Client::ChunkFn* onChunk = nullptr;
  const Client::HeadFn* onHead = nullptr;
  ClientResponse res;
  bool headDelivered = false;
  bool tooLarge = false;
  std::optional<Error> callbackError;
  const std::function<Result<size_t>(char*, size_t)>* source = nullptr;
  int64_t uploadLeft = 0;

  Status deliverHead() {
    if (headDelivered) return {};
    headDelivered = true;
    if (onHead && *onHead) return (*onHead)(res);
    return {};
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after 100 Continue or a redirect) replaces what came before.
    t->res.headers.clear();
    size_t sp = line.find(' ');
    t->res.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->res.headers.add(trimView(line.substr(0, colon), " \t\r\n"),
                       trimView(line.substr(colon + 1), " \t\r\n"));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (auto s = t->deliverHead(); !s) {
    t->callbackError = s.error();
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->onChunk) {
    if (auto s = (*t->onChunk)(std::string_view(data, len)); !s) {
      t->callbackError = s.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  if (t->res.body.size() + len > t->opt->maxResponseBytes) {
    t->tooLarge = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->res.body.append(data, len);
  return len;
}

size_t onUpload(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t want = size * n;
  int64_t left = t->uploadLeft;
  if (left <= 0) return 0;
  if (static_cast<uint64_t>(left) < want) want = static_cast<size_t>(left);
  auto got = (*t->source)(buf, want);
  if (!got || *got == 0 || *got > want) {
    t->callbackError = got ? Error("the request body ended before its declared size") : got.error();
    return CURL_READFUNC_ABORT;
  }
  t->uploadLeft -= static_cast<int64_t>(*got);
  return *got;
}

}  // namespace

struct Client::Impl {
  std::once_flag made;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  // The share is made with the first transfer, so that making a client loads nothing.
  CURLSH* sharedState() {
    std::call_once(made, [this] {
      const Curl& c = curl();
      if (!c.missing.empty()) return;
      share = c.share_init();
      if (share == nullptr) return;
      c.share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
      c.share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
      c.share_setopt(share, CURLSHOPT_USERDATA, this);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      c.share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }
  ~Impl() {
    if (share != nullptr) curl().share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

Client::Client(ClientOptions options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

Client::~Client() = default;

namespace {

Result<ClientResponse> perform(CURLSH* share, const ClientOptions& opt, const Context& ctx,
                               const ClientRequest& req, const Client::ChunkFn* onChunk,
                               const Client::HeadFn* onHead) {
  std::string shown = fmt::format("{} {}", req.method, shownUrl(req.url));
  if (ctx.done()) return fail(wrapf(ctx.err(), "{}: {}", shown));
  // A line break in a header would let the caller's text add headers or a second request; the
  // value is not shown, it may be a credential.
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k.find_first_of(":\r\n\0 \t"sv) != std::string::npos ||
        v.find_first_of("\r\n\0"sv) != std::string::npos) {
      return fail(
          errorf("{}: header {} holds a line break or is not a header name", shown, quote(k)));
    }
  }
  const Curl& c = curl();
  if (!c.missing.empty())
    return fail(errorf("{}: the HTTP client is unavailable: {}", shown, c.missing));
  if (share == nullptr) return fail(errorf("{}: cannot start a transfer", shown));
  CURL* easy = c.easy_init();
  if (!easy) return fail(errorf("{}: cannot start a transfer", shown));
  CURLM* multi = c.multi_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.opt = &opt;
  t.onChunk = onChunk;
  t.onHead = onHead;

  c.easy_setopt(easy, CURLOPT_SHARE, share);
  c.easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  c.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  c.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  c.easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(opt.connectTimeout).count()));
  Duration total = req.timeout.count() > 0 ? req.timeout : opt.timeout;
  if (total.count() > 0) {
    c.easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                  static_cast<long>(std::max<int64_t>(
                      1, std::chrono::duration_cast<std::chrono::milliseconds>(total).count())));
  }
  if (!opt.caFile.empty()) c.easy_setopt(easy, CURLOPT_CAINFO, opt.caFile.c_str());
  if (!opt.unixSocket.empty()) {
    c.easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opt.unixSocket.c_str());
  }
  if (opt.followRedirects) {
    c.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    c.easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!opt.userAgent.empty()) c.easy_setopt(easy, CURLOPT_USERAGENT, opt.userAgent.c_str());

  if (req.method == "HEAD") {
    c.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (req.bodySource) {
    t.source = &req.bodySource;
    t.uploadLeft = req.bodySize;
    c.easy_setopt(easy, CURLOPT_POST, 1L);
    c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.bodySize));
    c.easy_setopt(easy, CURLOPT_READFUNCTION, &onUpload);
    c.easy_setopt(easy, CURLOPT_READDATA, &t);
    if (req.method != "POST") c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    c.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    c.easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    c.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool hasType = false, hasExpect = false, hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    hasType = hasType || equalFold(k, "Content-Type");
    hasExpect = hasExpect || equalFold(k, "Expect");
    hasAccept = hasAccept || equalFold(k, "Accept");
    // "Name;" is how curl sends a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = c.slist_append(headers, line.c_str());
  }
  // curl's own defaults would change what the caller sends.
  if (!hasType) headers = c.slist_append(headers, "Content-Type:");
  if (!hasExpect) headers = c.slist_append(headers, "Expect:");
  if (!hasAccept) headers = c.slist_append(headers, "Accept:");
  c.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  c.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  c.easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  c.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  c.easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  c.multi_add_handle(multi, easy);
  auto reg = ctx.onCancel([&c, multi] { c.multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool canceled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = c.multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = c.multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.done()) {
      canceled = true;
      break;
    }
    c.multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (ctx.done()) {
      canceled = true;
      break;
    }
  }
  reg.release();
  c.multi_remove_handle(multi, easy);
  long status = 0;
  c.easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  c.easy_cleanup(easy);
  c.multi_cleanup(multi);
  c.slist_free_all(headers);

  if (canceled) return fail(wrapf(ctx.err(), "{}: {}", shown));
  if (t.callbackError) return fail(*t.callbackError);
  if (t.tooLarge) {
    return fail(Error(kResponseTooLarge, fmt::format("{}: response body larger than {} bytes",
                                                     shown, opt.maxResponseBytes)));
  }
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : c.easy_strerror(code);
    if (code == CURLE_OPERATION_TIMEDOUT) {
      return fail(Error(kTimeout, fmt::format("{}: timeout: {}", shown, detail)));
    }
    return fail(errorf("{}: {}", shown, detail));
  }
  if (status != 0) t.res.status = static_cast<int>(status);
  if (auto s = t.deliverHead(); !s) return fail(s.error());
  return std::move(t.res);
}

}  // namespace

Result<ClientResponse> Client::send(const Context& ctx, const ClientRequest& req) const {
  return perform(impl_->sharedState(), options_, ctx, req, nullptr, nullptr);
}

Result<ClientResponse> Client::stream(const Context& ctx, const ClientRequest& req,
                                      const ChunkFn& onChunk, const HeadFn& onHead) const {
  return perform(impl_->sharedState(), options_, ctx, req, &onChunk, &onHead);
}

Result<ClientResponse> Client::get(const Context& ctx, std::string url, Headers headers) const {
  ClientRequest req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(ctx, req);
}

Result<ClientResponse> Client::post(const Context& ctx, std::string url, std::string body,
                                    Headers headers) const {
  ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = std::move(headers);
  return send(ctx, req);
}

namespace {

bool isLoopbackHost(std::string_view host) {
  if (equalFold(host, "localhost") || host == "[::1]") return true;
  if (!host.starts_with("127.")) return false;
  int parts = 0;
  for (auto p : split(host, '.')) {
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(p) > 255) {
      return false;
    }
    ++parts;
  }
  return parts == 4;
}

}  // namespace

bool credentialsMayGo(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = url.substr(0, sep);
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  bool clean = !host.empty() && host.find_first_of("\\ \t\r\n%") == std::string_view::npos;
  if (!clean) return false;
  return equalFold(scheme, "https") || (equalFold(scheme, "http") && isLoopbackHost(host));
}

}  // namespace base::http
