#pragma once

// The language probes: a package into its source files by walking its folder, a file into its
// top-level functions through the language server's document symbols, a symbol into its
// outgoing calls through the call hierarchy. Every probe shares one pooled source of language
// servers.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "runner/internal/importer/pool.h"
#include "runner/internal/importer/service.h"

namespace runner::importer::probes {

struct symbol {
  std::string Name;
  int64_t Kind = 0;
  int64_t Line = 0;  // zero-based start of the symbol's name
  int64_t Char = 0;
};

struct callTarget {
  std::string Name;
  std::string File;    // a project callee's file, root-relative with "/"
  std::string Module;  // an outside callee's module
  bool External = false;
  // No usable location, or a call in the body that the server's answer left out: `Name` is then
  // the callee as written, or empty when nothing names it.
  bool Unresolved = false;
};

// A call as written in source: the callee ("fs.readFileSync") and the zero-based line and UTF-16
// column of its last name.
struct callSite {
  std::string Callee;
  int64_t Line = 0;
  int64_t Char = 0;
  bool operator==(const callSite&) const = default;
};

// What a probe needs of a language server; paths are root-relative with "/".
class lspSource {
 public:
  virtual ~lspSource() = default;
  virtual base::Result<std::vector<symbol>> DocumentSymbols(const base::Context& ctx,
                                                            const std::string& root,
                                                            const std::string& path) = 0;
  virtual base::Result<std::vector<callTarget>> OutgoingCalls(const base::Context& ctx,
                                                              const std::string& root,
                                                              const std::string& path,
                                                              const std::string& name, int64_t line,
                                                              int64_t character) = 0;
};

using Reader = std::function<base::Result<std::string>(const std::string& path)>;

// The symbols and calls of one connection. Each document is announced to it once.
class liveSource : public lspSource {
 public:
  liveSource(ConnPtr rpc, Reader read) : rpc_(std::move(rpc)), read_(std::move(read)) {}
  base::Result<std::vector<symbol>> DocumentSymbols(const base::Context& ctx,
                                                    const std::string& root,
                                                    const std::string& path) override;
  base::Result<std::vector<callTarget>> OutgoingCalls(const base::Context& ctx,
                                                      const std::string& root,
                                                      const std::string& path,
                                                      const std::string& name, int64_t line,
                                                      int64_t character) override;
  const ConnPtr& rpc() const { return rpc_; }

 private:
  base::Result<std::string> open(const std::string& root, const std::string& path);

  // The calls written in the symbol's body that no outgoing call of the answer covers.
  std::vector<callTarget> unanswered(const base::Context& ctx, const std::string& uri,
                                     const std::string& path, int64_t line, int64_t character,
                                     const base::json::Value& item, const base::json::Value& calls);

  ConnPtr rpc_;
  Reader read_;
  std::mutex mu_;
  std::map<std::string, std::string> opened_;  // uri -> the text announced
};

// Finds the pooled connection of a file's root and language and its live source.
class pooledSource : public lspSource {
 public:
  pooledSource(std::shared_ptr<Pool> pool, Reader read)
      : pool_(std::move(pool)), read_(std::move(read)) {}
  base::Result<std::vector<symbol>> DocumentSymbols(const base::Context& ctx,
                                                    const std::string& root,
                                                    const std::string& path) override;
  base::Result<std::vector<callTarget>> OutgoingCalls(const base::Context& ctx,
                                                      const std::string& root,
                                                      const std::string& path,
                                                      const std::string& name, int64_t line,
                                                      int64_t character) override;

 private:
  base::Result<std::shared_ptr<liveSource>> sourceFor(const base::Context& ctx,
                                                      const std::string& root,
                                                      const std::string& path);

  std::shared_ptr<Pool> pool_;
  Reader read_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<liveSource>> live_;
};

class langProbe : public Probe {
 public:
  langProbe(std::string lang, std::shared_ptr<lspSource> src)
      : lang_(std::move(lang)), src_(std::move(src)) {}
  std::vector<Door> Doors() const override { return DoorsFor(lang_); }
  base::Result<Expansion> Expand(const base::Context& ctx, const std::string& root,
                                 const Node& node) override;
  std::string Lang() const override { return lang_; }

 private:
  base::Result<Expansion> expandPackage(const std::string& root, const Node& node);
  base::Result<Expansion> expandFile(const base::Context& ctx, const std::string& root,
                                     const Node& node);
  base::Result<Expansion> expandSymbol(const base::Context& ctx, const std::string& root,
                                       const Node& node);

  std::string lang_;
  std::shared_ptr<lspSource> src_;
};

// One probe per language of the language table, in its order.
std::vector<ProbePtr> All(const std::shared_ptr<lspSource>& src);

// The service the runner uses: real language servers pooled with 300 s idle, all closed with it;
// their programs are looked for on PATH, then in `binDirs` (lsp::extraBinDirs).
std::unique_ptr<Service> NewLiveService(std::vector<std::string> binDirs);

// "file://" and the percent-escaped path of root joined with path.
std::string fileURI(const std::string& root, const std::string& path);
// The path of a file URI; empty for anything else.
std::string filePath(std::string_view uri);
std::string languageID(std::string_view path);
callTarget classify(const std::string& root, const std::string& name, int64_t kind,
                    const std::string& detail, const std::string& uri);
std::string moduleOf(std::string_view path, std::string_view detail);
// The dotted module of a Python file: "os.path" for .../stdlib/os/path.pyi.
std::string pythonModule(std::string_view path);
// The calls written in TypeScript, JavaScript ("ts") or Python text, strings and comments left
// out. Declarations ("function f(", "def f("), constructions ("new X(") and keywords ("if (")
// are no calls.
std::vector<callSite> callSites(std::string_view text, std::string_view lang);
base::Result<std::string> readText(const std::string& path);
std::string qualify(std::string_view module, std::string_view name);
void appendUnique(std::vector<std::string>& list, const std::string& text);

}  // namespace runner::importer::probes
