#pragma once

// How the server hands a connection to a stream (stream.h). Never included outside base/http.

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/http/beast_internal.h"
#include "base/http/stream.h"

namespace base::http::detail {

struct StreamSocket {
  UniqueFd fd;
  // Bytes that go out first: the status line, the headers and what the handler had written.
  std::string pending;
  bool chunked = false;
  // A HEAD answer or a status without a body: what is written is dropped.
  bool noBody = false;
  // Longest wait for the client to take more; zero for none.
  Duration writeTimeout{0};
};

// The stream counts in `books` as an upgraded connection until it closes.
Result<std::shared_ptr<Stream>> openStream(StreamSocket sock, UpgradeBooks& books);

}  // namespace base::http::detail
