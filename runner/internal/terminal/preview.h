#pragma once

// One-line previews of raw terminal output: the last request typed at a prompt, else the most
// substantial recent line. Pure functions of their input.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runner::terminal {

// The preview of raw output (escape sequences and all); empty when nothing qualifies.
std::string Preview(std::string_view raw);

// The text without escape sequences and control characters (tab, line feed and carriage return
// stay).
std::string stripANSI(std::string_view text);
// The cleaned, trimmed lines of the text; lines may be empty.
std::vector<std::string> previewLines(std::string_view text);
// The text typed after a shell or agent prompt on this line, when there is one worth showing.
std::pair<std::string, bool> afterPrompt(std::string_view line);
// Whether the line says something: not chrome, not a status word, not a bare prompt.
bool meaningful(std::string_view line);
// Letters, digits and white space stay; any other character becomes a blank.
char32_t dropMarks(char32_t c);

namespace text {

// One character of UTF-8 text at s[i]: its code point and byte length. A byte that does not
// begin a valid sequence is one character of its own, reported as U+FFFD.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i);
size_t charCount(std::string_view s);
bool isLetter(char32_t c);
bool isDigit(char32_t c);
// Splits at line feeds and carriage returns, dropping empty parts.
std::vector<std::string_view> splitLines(std::string_view s);

}  // namespace text

}  // namespace runner::terminal
