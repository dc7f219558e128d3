#include "runner/internal/executor/line_window.h"

#include <fmt/format.h>

namespace runner::executor {

void LineWindow::push(std::string_view line) {
  lines_.emplace_back(line);
  held_ += line.size() + 1;
  while (held_ > bytes_ && lines_.size() > 1) {
    held_ -= lines_.front().size() + 1;
    lines_.pop_front();
    ++dropped_;
  }
}

std::string LineWindow::text() const {
  std::string out;
  if (dropped_ > 0) out = fmt::format("[{} earlier lines left out]\n", dropped_);
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines_[i];
  }
  return out;
}

}  // namespace runner::executor
