#include <fmt/format.h>

#include "desktop/src/shell/headless_app.h"

namespace desktop::shell {

void HeadlessApp::showMessage(const MessageDialog& d, std::function<void()> done) {
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("message: {}: {}", d.title, d.text));
  }
  if (done) post(std::move(done));
}

void HeadlessApp::confirm(const ConfirmDialog& d, std::function<void(bool)> done) {
  bool answer = false;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("confirm: {}: {}", d.title, d.text));
    if (!confirmAnswers_.empty()) {
      answer = confirmAnswers_.front();
      confirmAnswers_.pop_front();
    }
  }
  if (done) post([done = std::move(done), answer] { done(answer); });
}

void HeadlessApp::pickFolder(const FolderDialog& d,
                             std::function<void(std::optional<std::string>)> done) {
  std::optional<std::string> answer;
  {
    std::lock_guard lock(mu_);
    dialogs_.push_back(fmt::format("folder: {}", d.title));
    if (!folderAnswers_.empty()) {
      answer = folderAnswers_.front();
      folderAnswers_.pop_front();
    }
  }
  if (done) post([done = std::move(done), answer] { done(answer); });
}

base::Status HeadlessApp::notify(const Notification& n) {
  std::lock_guard lock(mu_);
  if (notifyError_) return base::fail(base::Error(*notifyError_));
  notifications_.push_back(n);
  return {};
}

base::Status HeadlessApp::setClipboardText(std::string_view text) {
  std::lock_guard lock(mu_);
  clipboard_ = std::string(text);
  clipboardSet_ = true;
  return {};
}

base::Result<std::string> HeadlessApp::clipboardText() const {
  std::lock_guard lock(mu_);
  if (!clipboardSet_) return base::fail(base::Error("the clipboard holds no text"));
  return clipboard_;
}

base::Status HeadlessApp::openUrl(std::string_view url) {
  std::lock_guard lock(mu_);
  opened_.push_back(fmt::format("url {}", url));
  return {};
}

base::Status HeadlessApp::openPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  opened_.push_back("path " + path.string());
  return {};
}

base::Status HeadlessApp::revealPath(const std::filesystem::path& path) {
  std::lock_guard lock(mu_);
  opened_.push_back("reveal " + path.string());
  return {};
}

void HeadlessApp::queueConfirmAnswer(bool ok) {
  std::lock_guard lock(mu_);
  confirmAnswers_.push_back(ok);
}

void HeadlessApp::queueFolderAnswer(std::optional<std::string> path) {
  std::lock_guard lock(mu_);
  folderAnswers_.push_back(std::move(path));
}

void HeadlessApp::setNotifyError(std::optional<std::string> error) {
  std::lock_guard lock(mu_);
  notifyError_ = std::move(error);
}

std::vector<std::string> HeadlessApp::dialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

std::vector<Notification> HeadlessApp::notifications() const {
  std::lock_guard lock(mu_);
  return notifications_;
}

std::vector<std::string> HeadlessApp::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

}  // namespace desktop::shell
