#include "runner/internal/terminal/static.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

namespace runner::terminal {
namespace {

void writePlainError(base::http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("X-Content-Type-Options", "nosniff");
  base::http::error(w, text, status);
}

std::string_view typeOf(std::string_view name) {
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "text/plain; charset=utf-8";
}

}  // namespace

base::http::Handler staticHandlerOver(const std::vector<EmbeddedFile>& files) {
  // Read once at creation; a missing page answers 500 from then on.
  std::optional<std::string_view> page;
  auto assets = std::make_shared<std::map<std::string, std::string_view, std::less<>>>();
  for (const auto& f : files) {
    if (f.name == "index.html")
      page = f.data;
    else if (f.name.starts_with("vendor/") && !f.name.ends_with(".LICENSE"))
      (*assets)["/" + std::string(f.name)] = f.data;
  }
  return [page, assets](base::http::ResponseWriter& w, base::http::Request& r) {
    const std::string& path = r.path();
    if (path != "/") {
      auto it = assets->find(path);
      if (it == assets->end()) return writePlainError(w, 404, "404 page not found");
      w.header().set("Content-Type", std::string(typeOf(path)));
      w.header().set("X-Content-Type-Options", "nosniff");
      w.writeHeader(200);
      (void)w.write(it->second);
      return;
    }
    if (!page) return writePlainError(w, 500, "client unavailable");
    w.header().set("Content-Type", "text/html; charset=utf-8");
    w.writeHeader(200);
    (void)w.write(*page);
  };
}

base::http::Handler StaticHandler() { return staticHandlerOver(embeddedFiles()); }

}  // namespace runner::terminal
