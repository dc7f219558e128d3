#include "base/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace base::http {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct Transfer {
  const ClientOptions* opt = nullptr;
  const Client::ChunkFn* onChunk = nullptr;
  const Client::HeadFn* onHead = nullptr;
  ClientResponse res;
  bool headDelivered = false;
  bool tooLarge = false;
  std::optional<Error> callbackError;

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
    t->res.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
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

}  // namespace

struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Impl() {
    globalInit();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() { curl_share_cleanup(share); }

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
  CURL* easy = curl_easy_init();
  if (!easy) return fail(errorf("{}: cannot start a transfer", shown));
  CURLM* multi = curl_multi_init();
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.opt = &opt;
  t.onChunk = onChunk;
  t.onHead = onHead;

  curl_easy_setopt(easy, CURLOPT_SHARE, share);
  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(
      easy, CURLOPT_CONNECTTIMEOUT_MS,
      static_cast<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(opt.connectTimeout).count()));
  Duration total = req.timeout.count() > 0 ? req.timeout : opt.timeout;
  if (total.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(
                         1, std::chrono::duration_cast<std::chrono::milliseconds>(total).count())));
  }
  if (!opt.caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, opt.caFile.c_str());
  if (!opt.unixSocket.empty()) {
    curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, opt.unixSocket.c_str());
  }
  if (opt.followRedirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }
  if (!opt.userAgent.empty()) curl_easy_setopt(easy, CURLOPT_USERAGENT, opt.userAgent.c_str());

  if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (!req.body.empty() || req.method == "POST" || req.method == "PUT" ||
             req.method == "PATCH") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  bool hasType = false, hasExpect = false, hasAccept = false;
  for (const auto& [k, v] : req.headers) {
    hasType = hasType || equalFold(k, "Content-Type");
    hasExpect = hasExpect || equalFold(k, "Expect");
    hasAccept = hasAccept || equalFold(k, "Accept");
    // "Name;" is how curl sends a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl's own defaults would change what the caller sends.
  if (!hasType) headers = curl_slist_append(headers, "Content-Type:");
  if (!hasExpect) headers = curl_slist_append(headers, "Expect:");
  if (!hasAccept) headers = curl_slist_append(headers, "Accept:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);

  curl_multi_add_handle(multi, easy);
  auto reg = ctx.onCancel([multi] { curl_multi_wakeup(multi); });
  CURLcode code = CURLE_OK;
  bool canceled = false;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      code = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    bool finished = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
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
    curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (ctx.done()) {
      canceled = true;
      break;
    }
  }
  reg.release();
  curl_multi_remove_handle(multi, easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);

  if (canceled) return fail(wrapf(ctx.err(), "{}: {}", shown));
  if (t.callbackError) return fail(*t.callbackError);
  if (t.tooLarge) {
    return fail(Error(kResponseTooLarge, fmt::format("{}: response body larger than {} bytes",
                                                     shown, opt.maxResponseBytes)));
  }
  if (code != CURLE_OK) {
    std::string detail = errbuf[0] != 0 ? std::string(errbuf) : curl_easy_strerror(code);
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
  return perform(impl_->share, options_, ctx, req, nullptr, nullptr);
}

Result<ClientResponse> Client::stream(const Context& ctx, const ClientRequest& req,
                                      const ChunkFn& onChunk, const HeadFn& onHead) const {
  return perform(impl_->share, options_, ctx, req, &onChunk, &onHead);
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

}  // namespace base::http
