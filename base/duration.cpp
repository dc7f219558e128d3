#include "base/duration.h"

#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace base {
namespace {

constexpr uint64_t kLimit = uint64_t{1} << 63;

// Duration errors quote byte by byte: control bytes and every byte from 0x80 up are written as
// \xNN, a valid multi-byte character too; DEL stays as it is, as peers write it.
std::string quoteBytes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error invalid(std::string_view orig) {
  return errorf("time: invalid duration {}", quoteBytes(orig));
}

uint64_t unitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1000;
  if (u == "ms") return 1000'000;
  if (u == "s") return 1000'000'000;
  if (u == "m") return 60 * uint64_t{1000'000'000};
  if (u == "h") return 3600 * uint64_t{1000'000'000};
  return 0;
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return fail(invalid(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));

    // Whole part; more than 2^63 cannot be a duration whatever the unit.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kLimit / 10) return fail(invalid(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return fail(invalid(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits past what 64 bits hold only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return fail(invalid(orig));

    size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || isDigit(s[u]))) ++u;
    if (u == 0) return fail(errorf("time: missing unit in duration {}", quoteBytes(orig)));
    std::string_view unitText = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = unitOf(unitText);
    if (unit == 0) {
      return fail(
          errorf("time: unknown unit {} in duration {}", quoteBytes(unitText), quoteBytes(orig)));
    }

    if (whole > kLimit / unit) return fail(invalid(orig));
    uint64_t v = whole * unit;
    if (frac > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(invalid(orig));
    }
    total += v;
    if (total > kLimit) return fail(invalid(orig));
  }
  if (neg) {
    // 2^63 negated is the smallest int64; done in unsigned arithmetic to stay defined.
    return Duration(static_cast<int64_t>(~total + 1));
  }
  if (total > kLimit - 1) return fail(invalid(orig));
  return Duration(static_cast<int64_t>(total));
}

namespace {

// Writes v / 10^prec's fraction into the tail of buf[0..w), dropping trailing zeros and the
// point when nothing is left; returns the new start and the whole part.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(Duration d) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = ~u + 1;

  if (u < 1000'000'000) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // "µ" is C2 B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    auto [w2, rest] = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w2, rest);
  } else {
    buf[--w] = 's';
    auto [w2, secs] = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w2, secs % 60);
    uint64_t mins = secs / 60;
    if (mins > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, mins % 60);
      uint64_t hours = mins / 60;
      if (hours > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, hours);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace base
