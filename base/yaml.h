#pragma once

// YAML read into a small node tree of our own, and written in one fixed block layout.
//
// Reading takes one document, or the first of several when asked. A key repeated in any mapping is
// refused with both lines. Plain scalars are typed by the YAML 1.2 core schema:
//   null   ""  ~  null Null NULL
//   bool   true True TRUE false False FALSE
//   int    [-+]?[0-9]+   0o[0-7]+   0x[0-9a-fA-F]+     (beyond int64 they read as floats)
//   float  [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?   [-+]?.inf (.Inf .INF)  .nan
//   string everything else
// Quoted and block scalars are always strings. The tags !!str !!int !!float !!bool !!null force
// a type (a value that does not fit is an error); other tags are kept and the scalar is a string.
// Aliases are expanded (a document whose aliases would add more than 100000 nodes is refused). "<<"
// is an ordinary key: merge keys are not part of the core schema. Mapping keys must be scalars.
//
// Writing (`emit`) lays a value out in block style with four-space indentation:
//
//   name: build
//   version: "1.5"          text that would read back as another type is quoted
//   tags:                   a sequence sits four spaces under its key
//       - ci
//       - "yes"
//   steps:
//       - id: compile       the other keys of a mapping item align with its first
//         run: |            block text sits four spaces under its key
//             make all
//             make test
//   matrix:
//       - - 1
//         - 2
//   empty: {}               empty containers in flow form
//
// Strings are plain when that reads back as the same string, otherwise double-quoted with
// escapes; text with line breaks is a literal block ("|", "|-" without a final newline, "|+"
// with several) unless it cannot be one (leading space, carriage returns, control bytes), then
// it is double-quoted. Strings that YAML 1.1 readers take as booleans (yes, no, on, off, y, n)
// are quoted too. Floats always carry a point or exponent (1.0, 1e+21, .inf, .nan) so they read
// back as floats. Invalid UTF-8 is written as U+FFFD.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace base::yaml {

// Malformed YAML, a repeated key or a value that does not fit its tag.
inline const ErrorKind kInvalid{"invalid YAML"};

enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping };

struct Entry;

struct Node {
  Kind kind = Kind::Null;
  // The explicit tag as resolved ("tag:yaml.org,2002:str", "!local"); empty when none was given.
  std::string tag;
  // Scalars: the text as read (for plain scalars as written, e.g. "0x1F" or "True").
  std::string text;
  // Scalars: written plain (unquoted, no block style) and without a tag, so typed by the schema.
  bool plain = false;
  bool boolean = false;
  int64_t integer = 0;
  double number = 0;
  std::vector<Node> items;     // Sequence
  std::vector<Entry> entries;  // Mapping, in document order
  // Where the node starts, from 1; for an empty value, where the next token starts.
  int line = 0;
  int column = 0;

  bool isScalar() const { return kind != Kind::Sequence && kind != Kind::Mapping; }
  // The value of a mapping's key, or nullptr (also when this is no mapping).
  const Node* find(std::string_view key) const;
};

struct Entry {
  // The key's text; typed keys in canonical form ("null", "true", "16" for 0x10).
  std::string key;
  int line = 0;
  int column = 0;
  Node value;
};

// kOne: exactly one document; kFirst: the first one, later documents are neither read nor
// checked.
enum class Documents { kOne, kFirst };

// The document (none: a null node). Errors read "yaml: line N: ...".
Result<Node> parse(std::string_view text, Documents documents = Documents::kOne);
// A missing file is an error of kind kNotExist; other errors name the file.
Result<Node> readFile(const std::filesystem::path& path);

// Null, bool, int64, double, string, array, object (mapping order kept).
json::Value toJSON(const Node& n);
// parse() and toJSON() in one step.
Result<json::Value> parseJSON(std::string_view text);

// The block layout described above, ending in a newline.
std::string emit(const json::Value& v);
// The same layout with `indent` spaces a level (at least two): a sequence under a key, the keys of
// a nested mapping and the lines of block text sit that far in; items keep their "- " and a
// mapping item still starts on the item's line.
std::string emit(const json::Value& v, int indent);

}  // namespace base::yaml
