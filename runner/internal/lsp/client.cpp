#include "runner/internal/lsp/client.h"

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/queue.h"
#include "runner/internal/lsp/framing.h"
#include "runner/internal/lsp/registry.h"

namespace runner::lsp {

namespace {

struct slot {
  bool replied = false;
  bool errored = false;
  base::json::Value result;
  bool written = false;
  std::optional<base::Error> writeErr;
};

// Frames waiting for the writer; past them a write fails rather than piling up behind a server
// that has stopped reading.
constexpr size_t kOutboxFrames = 1024;

struct outgoing {
  std::string frame;
  std::shared_ptr<slot> s;
};

}  // namespace

struct Client::State {
  std::mutex mu;
  std::condition_variable cv;
  int64_t nextID = 0;
  std::map<int64_t, std::shared_ptr<slot>> pending;
  bool done = false;

  std::unique_ptr<base::proc::Process> proc;
  FrameReader reader;  // the process's reader thread only
  // One writer takes the frames in the order they were queued, so they reach the pipe whole and
  // no caller waits on the pipe itself.
  base::BoundedQueue<outgoing> outbox{kOutboxFrames};
  std::jthread writer;
  std::jthread watcher;
  std::once_flag closeOnce;
  base::json::Value pinned;  // pinnedOptions of the server

  void fail() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    cv.notify_all();
  }

  void onFrame(std::string body) {
    auto v = base::json::parse(body);
    if (!v || !v->is_object()) return;
    auto id = v->find("id");
    if (id == v->end() || !id->is_number_integer()) return;
    {
      std::lock_guard l(mu);
      auto it = pending.find(id->get<int64_t>());
      if (it == pending.end()) return;
      auto s = it->second;
      pending.erase(it);
      s->replied = true;
      if (auto e = v->find("error"); e != v->end()) {
        s->errored = true;
      } else if (auto r = v->find("result"); r != v->end()) {
        s->result = *r;
      }
    }
    cv.notify_all();
  }

  void settle(slot& s, const base::Status& w) {
    {
      std::lock_guard l(mu);
      s.written = true;
      if (!w) s.writeErr = w.error();
    }
    cv.notify_all();
  }

  // Each write waits at most the process's input limit; after closeStdin the rest fail at once.
  void drain() {
    for (;;) {
      auto next = outbox.pop(base::Context::background());
      if (!next) return;
      settle(*next->s, proc->writeStdin(next->frame));
    }
  }

  // Queues the message; `s` is settled once it is written or failed.
  void send(std::string_view body, std::shared_ptr<slot> s) {
    if (outbox.tryPush(outgoing{writeFrame(body), s})) return;
    settle(*s, outbox.closed()
                   ? base::fail(base::Error("language server exited"))
                   : base::fail(base::Error(fmt::format(
                         "language server is not taking its input: {} messages wait for it",
                         kOutboxFrames))));
  }
};

base::json::Value sortedMembers(const base::json::Value& v) {
  if (v.is_array()) {
    base::json::Value out = base::json::Value::array();
    for (const auto& e : v) out.push_back(sortedMembers(e));
    return out;
  }
  if (!v.is_object()) return v;
  std::map<std::string, const base::json::Value*> keys;
  for (const auto& [k, e] : v.items()) keys[k] = &e;
  base::json::Value out = base::json::Value::object();
  for (const auto& [k, e] : keys) out[k] = sortedMembers(*e);
  return out;
}

base::Result<std::unique_ptr<Client>> newClient(const base::Context& ctx, base::proc::Command cmd,
                                                base::json::Value pinned) {
  auto st = std::make_shared<Client::State>();
  st->pinned = std::move(pinned);
  std::weak_ptr<Client::State> weak = st;
  cmd.stdinMode = base::proc::Stdin::kPipe;
  cmd.stdoutMode = base::proc::Output::kChunks;
  // The reader thread owns the frame reader; a bad frame ends the client.
  cmd.onStdout = [raw = st.get()](std::string_view chunk) {
    auto fed = raw->reader.feed(chunk, [raw](std::string body) { raw->onFrame(std::move(body)); });
    if (!fed) raw->fail();
  };
  auto proc = base::proc::Process::start(ctx, std::move(cmd));
  if (!proc) return base::fail(proc.error());
  st->proc = std::move(*proc);
  st->writer = std::jthread([raw = st.get()] { raw->drain(); });
  // The end of the server's output ends the client.
  st->watcher = std::jthread([raw = st.get()] {
    (void)raw->proc->wait();
    raw->fail();
  });
  return std::make_unique<Client>(std::move(st));
}

base::Result<std::unique_ptr<Client>> StartClient(const base::Context& ctx, const std::string& root,
                                                  std::string_view lang,
                                                  const std::vector<std::string>& binDirs) {
  auto s = serverFor(lang);
  if (!s) {
    return base::fail(
        base::Error(fmt::format("language {} has no language server in this runner", lang)));
  }
  auto path = resolve(s->Cmd, binDirs);
  if (!path) {
    return base::fail(
        base::Error(fmt::format("{} is not installed: {}", s->Cmd, installHint(s->Lang))));
  }
  auto pinned = pinnedOptions(*s, binDirs);
  if (!pinned) {
    return base::fail(
        base::Error(fmt::format("tsserver is not installed: {}", installHint(s->Lang))));
  }
  auto c = newClient(ctx, commandFor(*path, *s, root), std::move(*pinned));
  if (!c) return base::fail(base::wrapf(c.error(), "could not start {}: {}", s->Cmd));
  return c;
}

base::Status Client::Call(const base::Context& ctx, std::string_view method,
                          const base::json::Value& params, base::json::Value* result) {
  auto s = std::make_shared<slot>();
  int64_t id = 0;
  {
    std::lock_guard l(st_->mu);
    if (st_->done) return base::fail(base::Error("language server exited"));
    id = ++st_->nextID;
    st_->pending[id] = s;
  }
  base::json::Value req = base::json::Value::object();
  req["id"] = id;
  req["jsonrpc"] = "2.0";
  req["method"] = std::string(method);
  req["params"] = sortedMembers(params);
  std::string body = base::json::encode(req);

  st_->send(body, s);

  auto reg = ctx.onCancel([st = st_] {
    { std::lock_guard l(st->mu); }
    st->cv.notify_all();
  });
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return s->replied || s->writeErr || st_->done || ctx.done(); });
  if (s->replied) {
    if (s->errored) {
      return base::fail(base::Error(fmt::format("{}: language server returned an error", method)));
    }
    if (result && !s->result.is_null()) *result = s->result;
    return {};
  }
  st_->pending.erase(id);
  if (s->writeErr) return base::fail(*s->writeErr);
  if (st_->done) return base::fail(base::Error("language server exited"));
  return base::fail(ctx.err());
}

base::Status Client::Notify(std::string_view method, const base::json::Value& params) {
  base::json::Value n = base::json::Value::object();
  n["jsonrpc"] = "2.0";
  n["method"] = std::string(method);
  n["params"] = sortedMembers(params);
  auto s = std::make_shared<slot>();
  st_->send(base::json::encode(n), s);
  std::unique_lock l(st_->mu);
  st_->cv.wait(l, [&] { return s->written; });
  if (s->writeErr) return base::fail(*s->writeErr);
  return {};
}

base::Status Client::DidOpen(std::string_view uri, std::string_view languageId,
                             std::string_view text) {
  base::json::Value doc = base::json::Value::object();
  doc["languageId"] = std::string(languageId);
  doc["text"] = std::string(text);
  doc["uri"] = std::string(uri);
  doc["version"] = 1;
  base::json::Value params = base::json::Value::object();
  params["textDocument"] = std::move(doc);
  return Notify("textDocument/didOpen", params);
}

base::Status Client::Initialize(const base::Context& ctx, const std::string& root) {
  std::string uri = root;
  for (char& c : uri) {
    if (c == '\\') c = '/';
  }
  uri = "file://" + uri;
  std::string name = root;
  while (name.size() > 1 && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  if (auto cut = name.find_last_of("/\\"); cut != std::string::npos) name = name.substr(cut + 1);
  base::json::Value params = base::json::Value::object();
  params["processId"] = nullptr;
  params["rootUri"] = uri;
  params["capabilities"] = {{"textDocument",
                             {{"documentSymbol", {{"hierarchicalDocumentSymbolSupport", true}}},
                              {"callHierarchy", {{"dynamicRegistration", false}}}}}};
  base::json::Value folder = base::json::Value::object();
  folder["uri"] = uri;
  folder["name"] = name;
  params["workspaceFolders"] = base::json::Value::array({folder});
  pinOptions(params, st_->pinned);
  if (auto st = Call(ctx, "initialize", params); !st) return st;
  return Notify("initialized", base::json::Value::object());
}

bool Client::Exited() const {
  std::lock_guard l(st_->mu);
  return st_->done;
}

void Client::Close() {
  if (!st_) return;
  std::call_once(st_->closeOnce, [this] {
    st_->fail();
    st_->outbox.close();
    // Ends a write in progress, so the writer only fails what is left.
    st_->proc->closeStdin();
    (void)st_->proc->kill();
    if (st_->watcher.joinable()) st_->watcher.join();
    if (st_->writer.joinable()) st_->writer.join();
  });
}

}  // namespace runner::lsp
