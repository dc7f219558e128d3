#pragma once

// The answer writers, body reader and error kinds that every handler of the server uses.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/http.h"
#include "base/json.h"

namespace runner::httpapi {

// The most a request body may hold for decodeJSON.
inline constexpr size_t kMaxJSONBody = 1u << 20;

// Sets the JSON content type, writes the status, then the value as compact JSON and a newline.
void writeJSON(base::http::ResponseWriter& w, int status, const base::json::Value& value);
// writeJSON with the error body {"error": code, "message": message}.
void writeErr(base::http::ResponseWriter& w, int status, std::string_view code,
              std::string_view message);

// Reads the body up to `limit` bytes; `cut` tells whether it went on past them.
base::Result<std::string> readBodyPrefix(base::http::Request& r, size_t limit, bool& cut);

// Reads at most the first MiB (or `limit` bytes) of the body and parses the first JSON value in
// it; whatever follows that value is not looked at. An empty body, or a value that does not end
// within what is read, does not decode.
base::Result<base::json::Value> decodeJSON(base::http::Request& r, size_t limit = kMaxJSONBody);

// decodeJSON for a record with the given field names: each member is matched to a field by name,
// exactly or else without regard to case, and renamed to the field's spelling; members without a
// field are dropped. A later member for the same field wins. null decodes as an empty object; any
// other value that is not an object is an error.
base::Result<base::json::Value> decodeJSON(base::http::Request& r,
                                           std::initializer_list<std::string_view> fields);

}  // namespace runner::httpapi
