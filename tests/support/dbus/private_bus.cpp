#include "tests/support/dbus/private_bus.h"

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/fs.h"
#include "base/lookpath.h"
#include "base/proc/process.h"
#include "base/strings.h"

namespace testsupport {

struct PrivateBus::Proc {
  std::unique_ptr<base::proc::Process> bus;
};

namespace {

// Every name may be owned and reached: the test decides who is on the bus.
constexpr const char* kBusConfig =
    R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

PrivateBus::PrivateBus() = default;

std::unique_ptr<PrivateBus> PrivateBus::start(std::string* why) {
  std::unique_ptr<PrivateBus> b(new PrivateBus());
  std::string failure = b->run();
  if (why != nullptr) *why = failure;
  if (!failure.empty()) return nullptr;
  return b;
}

std::string PrivateBus::run() {
  auto daemon = base::lookPath("dbus-daemon");
  if (!daemon) return "dbus-daemon";
  const char* tmp = ::getenv("TMPDIR");
  std::string tmpl =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vemora-bus-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return "a temporary folder";
  dir_ = tmpl;
  std::string config = kBusConfig;
  config.replace(config.find("@SOCKET@"), 8, dir_ + "/bus");
  if (!base::fs::writeFileAtomic(dir_ + "/bus.conf", config, 0600)) return "a bus configuration";

  // The bus says its address once it listens.
  struct Printed {
    std::mutex mu;
    std::condition_variable cv;
    std::string address;
  };
  auto printed = std::make_shared<Printed>();
  base::proc::Command cmd;
  cmd.argv = {*daemon, "--config-file=" + dir_ + "/bus.conf", "--nofork", "--nopidfile",
              "--print-address=1"};
  cmd.env = std::vector<std::string>{"HOME=" + dir_, "PATH=/usr/bin:/bin"};
  cmd.stdoutMode = base::proc::Output::kLines;
  cmd.onStdout = [printed](std::string_view line) {
    std::lock_guard lk(printed->mu);
    if (printed->address.empty()) printed->address = base::trim(line);
    printed->cv.notify_all();
  };
  auto proc = base::proc::Process::start(base::Context::background(), std::move(cmd));
  if (!proc) return "dbus-daemon (" + proc.error().message() + ")";
  proc_ = std::make_unique<Proc>();
  proc_->bus = std::move(*proc);
  std::unique_lock lk(printed->mu);
  if (!printed->cv.wait_for(lk, std::chrono::seconds(10),
                            [&] { return !printed->address.empty(); })) {
    return "dbus-daemon (no address)";
  }
  address_ = printed->address;
  return {};
}

PrivateBus::~PrivateBus() {
  if (proc_ && proc_->bus) {
    (void)proc_->bus->signal(SIGTERM);
    (void)proc_->bus->wait();
  }
  if (!dir_.empty()) (void)base::fs::removeAll(dir_);
}

}  // namespace testsupport
