// A loopback HTTP server over the page answer, so a browser can load the embedded pages with
// the headers the desktop shell gives them. Test-only: one thread per connection, GET and HEAD,
// "Connection: close". Besides the five embedded files it serves "/tampered.html": the console
// page with one byte of its inline script changed and the console page's hashes, as if edited
// after the build. It prints "listening 127.0.0.1:<port>" and ends when its standard input closes.
// With "--page-script" it prints the shell's page script (the `window.__VEMORA__` bridge) instead,
// so the page tests run the pages against the real one.
#include <arpa/inet.h>
#include <brotli/encode.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/context/built_in_config.h"
#include "desktop/src/context/page_answer.h"
#include "desktop/src/shell/page_script.h"

namespace {

using namespace desktop::context;

constexpr size_t kMaxHead = 16 * 1024;

std::string compress(std::string_view s) {
  std::string out(BrotliEncoderMaxCompressedSize(s.size()) + 16, '\0');
  size_t n = out.size();
  if (!BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, s.size(),
                             reinterpret_cast<const uint8_t*>(s.data()), &n,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::fputs("page_server: compression failed\n", stderr);
    std::exit(1);
  }
  out.resize(n);
  return out;
}

// The console page with the first white-space byte of its inline script swapped for another,
// which leaves the script valid but changes its hash.
std::string tamper(std::string page) {
  size_t open = page.find("<script>");
  size_t close = open == std::string::npos ? open : page.find("</script>", open);
  for (size_t i = open + 8; open != std::string::npos && i < close; ++i) {
    char& c = page[i];
    if (c == ' ' || c == '\n' || c == '\t') {
      c = c == ' ' ? '\t' : ' ';
      return page;
    }
  }
  std::fputs("page_server: the console page has no inline script to change\n", stderr);
  std::exit(1);
}

struct Tables {
  std::string tamperedStream;
  std::vector<AssetEntry> assets;
  std::vector<PageHashEntry> pages;
  PageTables embedded;
};

Tables makeTables() {
  Tables t;
  t.embedded = embedded_page_tables();
  auto index = PageAssets(t.embedded).get("/index.html");
  if (!index) {
    std::fputs("page_server: no console page\n", stderr);
    std::exit(1);
  }
  t.tamperedStream = compress(tamper(*index));
  t.assets.assign(t.embedded.assets.begin(), t.embedded.assets.end());
  t.assets.push_back(
      {"/tampered.html",
       {reinterpret_cast<const unsigned char*>(t.tamperedStream.data()), t.tamperedStream.size()}});
  std::ranges::sort(t.assets, {}, &AssetEntry::key);
  t.pages.assign(t.embedded.pages.begin(), t.embedded.pages.end());
  for (const PageHashEntry& e : t.embedded.pages) {
    if (e.key == "/index.html") t.pages.push_back({"/tampered.html", e.hashes});
  }
  std::ranges::sort(t.pages, {}, &PageHashEntry::key);
  return t;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    default:
      return "Internal Server Error";
  }
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void reply(int fd, int status, std::string_view type,
           const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
           bool head) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n",
                                status, reason(status), type, body.size());
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head) out += body;
  sendAll(fd, out);
}

void serve(int fd, const PageAssets& assets) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxHead) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  size_t lineEnd = head.find("\r\n");
  if (head.find("\r\n\r\n") == std::string::npos || lineEnd == std::string::npos) {
    if (!head.empty()) reply(fd, 400, "text/plain", {}, "bad request\n", false);
    close(fd);
    return;
  }
  std::string_view line(head.data(), lineEnd);
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) {
    reply(fd, 400, "text/plain", {}, "bad request\n", false);
    close(fd);
    return;
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  bool isHead = method == "HEAD";
  if (method != "GET" && !isHead) {
    reply(fd, 405, "text/plain", {}, "method not allowed\n", false);
    close(fd);
    return;
  }
  target = target.substr(0, std::min(target.find('?'), target.find('#')));
  PageAnswer a = answer_page(assets, kPagePolicy, target, [](LogLevel level, std::string_view t) {
    if (level == LogLevel::error)
      std::fprintf(stderr, "page_server: %.*s\n", int(t.size()), t.data());
  });
  reply(fd, a.status, a.contentType, a.headers, a.body, isHead);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--page-script") {
    std::string script = desktop::shell::mainWorldScript();
    std::fwrite(script.data(), 1, script.size(), stdout);
    return 0;
  }
  signal(SIGPIPE, SIG_IGN);
  static Tables tables = makeTables();
  static const PageAssets assets(
      PageTables{tables.assets, tables.embedded.globalHashes, tables.pages});

  int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (ls < 0 || bind(ls, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(ls, 64) != 0 || getsockname(ls, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("page_server: listen");
    return 1;
  }
  std::printf("listening 127.0.0.1:%u\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  // The test that started us holds our standard input; when it goes, so do we.
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();

  while (true) {
    int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      usleep(1000);  // out of descriptors or interrupted: try again shortly
      continue;
    }
    std::thread(serve, fd, std::cref(assets)).detach();
  }
}
