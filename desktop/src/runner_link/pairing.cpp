#include "desktop/src/runner_link/pairing.h"

#include <sys/stat.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "desktop/src/runner_link/runner_watch.h"

namespace desktop::runner_link {

namespace {

bool unicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Trims Unicode white space from both ends.
std::string_view trimUnicode(std::string_view s) {
  for (;;) {
    char32_t cp = 0;
    size_t n = s.empty() ? 0 : base::decodeUtf8(s, 0, cp);
    if (n == 0 || !unicodeSpace(cp)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xc0) == 0x80) --start;
    if (start == 0) break;
    --start;
    char32_t cp = 0;
    size_t n = base::decodeUtf8(s, start, cp);
    if (n == 0 || start + n != s.size() || !unicodeSpace(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace

bool is_pairing_code(std::string_view code) {
  size_t dot = code.find('.');
  if (dot != 64) return false;
  for (size_t i = 0; i < 64; ++i) {
    if (!base::isHex(code[i])) return false;
  }
  std::string_view rest = code.substr(65);
  return rest.size() >= 32 && base::isPlainName(rest);
}

std::expected<void, std::string> pair_computer(std::string_view code, shell::Process& process,
                                               RunnerState& state) {
  std::string_view trimmed = trimUnicode(code);
  if (!is_pairing_code(trimmed)) return std::unexpected("That is not a Vemora pairing code");
  {
    std::lock_guard lock(state.pair_code_mu);
    state.pair_code = std::string(trimmed);
  }
  return replace_runner(process, state);
}

bool read_pairing_status(const base::Environment& settings) {
  auto path = node_file_path(settings);
  if (!path) return false;
  struct stat st {};
  return ::lstat(path->c_str(), &st) == 0;
}

}  // namespace desktop::runner_link
