#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/nonce_placeholders.h"
#include "desktop/src/context/page_assets.h"

namespace desktop::context {

// What the page origin answers for one path.
struct PageAnswer {
  // 200; 404 when not even "/index.html" can be answered; 500 when no nonce could be drawn.
  int status = 200;
  std::string contentType;
  // "Content-Security-Policy" for HTML pages; nothing else.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string key;  // the key that was served; empty when status is not 200
};

enum class LogLevel { debug, error };
using PageLog = std::function<void(LogLevel, std::string_view)>;

// Answers a request path (without query or fragment) from the embedded pages. `policy` is the
// configured page security policy. Safe to call from any thread.
PageAnswer answer_page(const PageAssets& assets, std::string_view policy, std::string_view path,
                       const PageLog& log = {});

// The content type of a served key by its extension.
std::string_view content_type_for(std::string_view key);

// Percent-decodes and reads the result as UTF-8, replacing invalid sequences by U+FFFD.
std::string decode_request_path(std::string_view path);

// The text with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace desktop::context
