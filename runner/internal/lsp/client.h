#pragma once

// A language-server client for the runner's own code: start, greet, ask, open documents, close.

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/proc/process.h"

namespace runner::lsp {

class Client {
 public:
  struct State;
  explicit Client(std::shared_ptr<State> st) : st_(std::move(st)) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() { Close(); }

  // The "initialize" request, then the "initialized" notification; the server's pinned options
  // (pinnedOptions) go as its initializationOptions.
  base::Status Initialize(const base::Context& ctx, const std::string& root);
  // One request and its reply; a non-null result is stored in `result` when given.
  base::Status Call(const base::Context& ctx, std::string_view method,
                    const base::json::Value& params, base::json::Value* result = nullptr);
  base::Status Notify(std::string_view method, const base::json::Value& params);
  base::Status DidOpen(std::string_view uri, std::string_view languageId, std::string_view text);
  // Ends the server; pending and later calls fail with "language server exited".
  void Close();
  // True once the server's output has ended (it exited or sent a bad frame) or Close ran.
  bool Exited() const;

 private:
  std::shared_ptr<State> st_;
};

// Starts the language's server in `root`, bound to the context; the program is looked for on PATH,
// then in `binDirs` (extraBinDirs).
base::Result<std::unique_ptr<Client>> StartClient(const base::Context& ctx, const std::string& root,
                                                  std::string_view lang,
                                                  const std::vector<std::string>& binDirs);
// A client over a server started from `cmd` (which must use a standard-input pipe and chunked
// standard output; the callback is set here), held to the initialization options `pinned`.
base::Result<std::unique_ptr<Client>> newClient(const base::Context& ctx, base::proc::Command cmd,
                                                base::json::Value pinned = base::json::Value());

// The value with the members of every object in ascending order of their names, as peers that
// encode from maps write them.
base::json::Value sortedMembers(const base::json::Value& v);

}  // namespace runner::lsp
