#include "desktop/src/ide/boot.h"

#include <exception>
#include <fstream>
#include <iterator>

#include "base/http/client.h"
#include "base/url.h"
#include "base/utf8.h"
#include "desktop/src/runner_link/runner_client.h"

namespace desktop::ide {

std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

bool has_cli_flag(std::string_view flag) {
  for (const auto& a : process_args()) {
    if (a == flag) return true;
  }
  return false;
}

shell::Json boot_info(const std::vector<std::string>& args, std::string_view webBase) {
  bool autoOpen = true;
  for (const auto& a : args) {
    if (a == "--palette" || a == "--background") {
      autoOpen = false;
      break;
    }
  }
  shell::Json out = shell::Json::object();
  out["webBase"] = std::string(webBase);
  out["autoOpen"] = autoOpen;
  return out;
}

shell::Json boot_info(runner_link::RunnerState& state) {
  return boot_info(process_args(), state.web_base);
}

std::string folder_answer_text(std::string_view answer) {
  if (answer.starts_with("file:")) {
    auto u = base::parseURI(answer);
    if (u && u->scheme() == "file") {
      std::string host = u->host();
      if (host.empty() || host == "localhost") return base::replaceInvalidUtf8(u->path());
    }
    return base::replaceInvalidUtf8(answer);
  }
  return base::replaceInvalidUtf8(answer);
}

void pick_folder(shell::Process& process, shell::Dialogs& dialogs,
                 std::function<void(std::optional<std::string>)> done) {
  process.runtime().spawnBlocking([&dialogs, done = std::move(done)] {
    std::optional<std::string> answer;
    try {
      auto picked = dialogs.pickFolderBlocking(shell::FolderDialog{});
      if (picked && *picked) answer = folder_answer_text(**picked);
    } catch (const std::exception&) {
      answer.reset();
    }
    done(std::move(answer));
  });
}

bool probe_web_base(const std::string& url, std::chrono::milliseconds limit) {
  base::http::Client client(runner_link::client_options(limit, runner_link::Redirects::Follow));
  auto r = client.get(base::Context::background(), url);
  return r && r->status < 400;
}

void cloud_reachable(shell::Process& process, runner_link::RunnerState& state,
                     std::function<void(bool)> done) {
  process.runtime().spawnBlocking([url = state.web_base, done = std::move(done)] {
    bool ok = false;
    try {
      ok = probe_web_base(url);
    } catch (const std::exception&) {
      ok = false;
    }
    done(ok);
  });
}

}  // namespace desktop::ide
