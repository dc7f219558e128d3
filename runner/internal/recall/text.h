#pragma once

// The text layer of the search index: the records a source yields and the index keeps, cutting
// documents into chunks, fingerprints, search tokens and the cross-script phonetic key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runner::recall {

// One document as a source returns it.
struct Doc {
  std::string Source;  // the ID of the source that produced it
  std::string ID;      // its ID within the source, such as an absolute file path
  std::string Title;
  std::string Text;
  std::string Ref;  // where a reader finds it, such as a path relative to the workspace
  int64_t At = 0;   // Unix seconds, 0 when the source gives none
};

// One part of a document: the unit the index stores, searches and returns.
struct Chunk {
  std::string Key;  // "<Source>:<DocID>#<n>", n counting the document's chunks from 0
  std::string Source;
  std::string DocID;
  std::string Title;
  std::string Ref;
  std::string Text;  // with the nearest heading before it put in front
  int64_t At = 0;
  std::string Hash;  // Hash of Text

  bool operator==(const Chunk&) const = default;
};

// In characters (code points). Values outside the accepted range select the defaults of Split.
struct ChunkOpts {
  int Size = 0;
  int Overlap = 0;
};

// Cuts a document into chunks of at most `size` characters (600 when not above 0), preferring a
// cut after a line feed among the last quarter of the window, each next one starting `overlap`
// characters before the previous end (size / 8 when negative or not below the size).
std::vector<Chunk> Split(int size, int overlap, const Doc& doc);

// The last line of `text` that, trimmed, begins with "#" (trimmed), or "".
std::string lastHeading(std::u32string_view text);

// The first 16 lower-case hexadecimal digits of the SHA-256 of the text.
std::string Hash(std::string_view text);

// The lower-cased runs of letters and decimal digits, in order with repeats; single letters are
// dropped, single digits kept.
std::vector<std::string> Tokens(std::string_view text);

// Whether a code point belongs in a token: a letter or a decimal digit.
bool isLetterOrDecimal(char32_t c);

// The token's phonetic key: Russian letters written in Latin, c/q/w/y folded, vowels after the
// first character and repeated consonants dropped, so "Moscow" and "Москва" both give "mskv".
std::string Fold(std::string_view token);

}  // namespace runner::recall
