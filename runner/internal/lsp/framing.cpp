#include "runner/internal/lsp/framing.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace runner::lsp {

std::string writeFrame(std::string_view body) {
  std::string out = fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

base::Status FrameReader::headerLine(std::string_view line, bool& end) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  if (line.empty()) {
    if (!length_) return base::fail(base::Error("message without Content-Length"));
    end = true;
    return {};
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  if (!base::equalFold(base::trimView(line.substr(0, colon)), "Content-Length")) return {};
  std::string_view raw = line.substr(colon + 1);
  std::string_view v = base::trimView(raw);
  int64_t n = -1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size() || n < 0) {
    return base::fail(base::Error(fmt::format("invalid Content-Length {}", base::quote(raw))));
  }
  if (n > kMaxFrameBody) {
    return base::fail(base::Error(
        fmt::format("Content-Length {} is over the limit of {} bytes", n, kMaxFrameBody)));
  }
  length_ = n;
  return {};
}

base::Status FrameReader::feed(std::string_view data,
                               const std::function<void(std::string)>& onFrame) {
  if (failed_) return base::fail(*failed_);
  auto failWith = [this](base::Error e) -> base::Status {
    failed_ = e;
    return base::fail(std::move(e));
  };
  while (!data.empty()) {
    if (inBody_) {
      size_t want = static_cast<size_t>(*length_) - body_.size();
      size_t take = std::min(want, data.size());
      body_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (body_.size() == static_cast<size_t>(*length_)) {
        std::string body = std::move(body_);
        body_.clear();
        inBody_ = false;
        length_.reset();
        onFrame(std::move(body));
      }
      continue;
    }
    auto nl = data.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(data);
      if (line_.size() > kMaxHeaderLine) return failWith(base::Error("header line too long"));
      return {};
    }
    line_.append(data.substr(0, nl + 1));
    data.remove_prefix(nl + 1);
    if (line_.size() > kMaxHeaderLine) return failWith(base::Error("header line too long"));
    bool end = false;
    auto st = headerLine(line_, end);
    line_.clear();
    if (!st) return failWith(st.error());
    if (end) {
      inBody_ = true;
      body_.reserve(static_cast<size_t>(std::min<int64_t>(*length_, 1 << 20)));
      if (*length_ == 0) {
        inBody_ = false;
        length_.reset();
        onFrame(std::string());
      }
    }
  }
  return {};
}

}  // namespace runner::lsp
