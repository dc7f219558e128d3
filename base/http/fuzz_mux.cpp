// Fuzzes path cleaning and pattern matching with arbitrary request targets.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/http/mux.h"
#include "base/http/recorder.h"

namespace {

using base::http::Mux;
using base::http::Request;
using base::http::ResponseRecorder;
using base::http::ResponseWriter;

const Mux& table() {
  static Mux* m = [] {
    auto* mux = new Mux();
    for (const char* p :
         {"/", "/healthz", "/workspaces", "/workspaces/{id}", "/workspaces/{id}/files",
          "/workspaces/{id}/files/{path...}", "/workspaces/{id}/git/review/{rid}",
          "/workspaces/{id}/git/review/settings", "/static/", "/a/{x}/b/{y}"}) {
      mux->handle(p, [](ResponseWriter& w, Request& r) { (void)w.write(r.pathValue("id")); });
    }
    return mux;
  }();
  return *m;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string clean = base::http::cleanPath(in);
  check(!clean.empty() && clean.front() == '/');
  check(base::http::cleanPath(clean) == clean);
  check(clean.find("//") == std::string::npos);
  check(clean.find("/./") == std::string::npos && clean.find("/../") == std::string::npos);
  check(!clean.ends_with("/.") && !clean.ends_with("/.."));

  auto m = table().match(clean);
  check(m.handler != nullptr);  // "/" catches everything clean

  std::string target = "/" + std::string(in);
  Request r("GET", target);
  ResponseRecorder w;
  table().serveHTTP(w, r);
  check(w.code() == 200 || w.code() == 301 || w.code() == 400);
  if (w.code() == 301) check(!w.headers().get("Location").empty());
  return 0;
}
