#pragma once

// A real fh-runner for the benchmarks of its routes: started as a process of its own on a free
// loopback port, asked over HTTP with its token, as a page meets it.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http/client.h"
#include "bench/support/runner_proc.h"

namespace bench {

class RunnerOverHttp {
 public:
  // `dir` holds the runner's home and its workspace root ("ws"); `extraEnv` entries replace the
  // ones of the same name.
  RunnerOverHttp(const std::string& dir, const std::vector<std::string>& extraEnv = {})
      : port_(freePort()) {
    std::vector<std::string> env = runnerEnv(dir, port_);
    for (const auto& e : extraEnv) {
      std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& have) { return have.starts_with(name); });
      env.push_back(e);
    }
    child_ = std::make_unique<Child>(std::vector<std::string>{runnerBin(VEMORA_RUNNER_BIN)}, env,
                                     dir + "/runner.log");
    up_ = waitHealthy(*child_, port_, std::chrono::seconds(30));
  }

  // False when the runner did not come up; its log is in runner.log of the folder.
  bool up() const { return up_; }

  // GET `path` with the token; status 0 when the request failed.
  base::http::ClientResponse get(const std::string& path) const {
    auto r =
        client_.get(base::Context::background(), "http://127.0.0.1:" + std::to_string(port_) + path,
                    base::http::Headers{{"Authorization", std::string("Bearer ") + kRunnerToken}});
    return r ? *r : base::http::ClientResponse{};
  }

 private:
  int port_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
  base::http::Client client_;
};

}  // namespace bench
