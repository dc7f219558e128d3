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

// The cap of routes that take whole documents: block graphs, flow files.
inline constexpr size_t kMaxGraphBody = 8u << 20;

// A body that goes on past its route's cap; answered 413 by refuseOversized.
inline const base::ErrorKind& kBodyTooLarge = base::http::kBodyTooLarge;

// "1 MiB", "64 KiB", "1000 bytes".
std::string capText(size_t bytes);

// Reads the whole body; kBodyTooLarge ("request body exceeds 1 MiB") when it goes on past
// `limit` bytes, so a cut prefix is never taken for the body.
base::Result<std::string> readWholeBody(base::http::Request& r, size_t limit);

// Reads the body, at most 1 MiB (or `limit` bytes), and parses the first JSON value in it;
// whatever follows that value is not looked at. An empty body does not decode; a longer one
// fails with kBodyTooLarge; a string in it that is not UTF-8 with base::json::kNotText.
base::Result<base::json::Value> decodeJSON(base::http::Request& r, size_t limit = kMaxJSONBody);

// decodeJSON for a record with the given field names: each member is matched to a field by name,
// exactly or else without regard to case, and renamed to the field's spelling; members without a
// field are dropped. A later member for the same field wins. null decodes as an empty object; any
// other value that is not an object is an error.
base::Result<base::json::Value> decodeJSON(base::http::Request& r,
                                           std::initializer_list<std::string_view> fields);

// A settings body that replaces what is saved: decodeJSON with the fields, and an object whose
// members are all unknown fails with kNoKnownMember, so that a misspelt member never resets every
// setting to its default. An empty object, or null, still stands for the defaults.
inline const base::ErrorKind kNoKnownMember{"no known member"};
base::Result<base::json::Value> decodeSettings(base::http::Request& r,
                                               std::initializer_list<std::string_view> fields);

// The failure of a body that is JSON but not of the request's shape; handlers answer it with
// texts of their own.
inline base::Error badShape() {
  return base::Error(base::json::kInvalid, "body is not of the request's shape");
}

// What a request holding a name that is not UTF-8 is told.
inline constexpr std::string_view kNotUtf8Text = "names must be valid UTF-8";

// Answers 413 "too_large" with the error's text when `v` failed for a body past its cap, and 400
// "bad_request" when it failed for text that is not UTF-8 (a name made of it would turn into
// another); true when it did, and the handler stops there.
template <class T>
bool refuseOversized(base::http::ResponseWriter& w, const base::Result<T>& v) {
  if (v) return false;
  if (v.error().is(base::json::kNotText)) {
    writeErr(w, 400, "bad_request", kNotUtf8Text);
    return true;
  }
  if (!v.error().is(kBodyTooLarge)) return false;
  writeErr(w, 413, "too_large", v.error().message());
  return true;
}

}  // namespace runner::httpapi
