#include "desktop/src/windows/desks.h"

#include <fmt/format.h>

#include <limits>
#include <random>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/url.h"
#include "desktop/src/ide/ide_link.h"
#include "desktop/src/log/desktop_log.h"

namespace desktop::windows {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeskPrefix = "desk-";
constexpr double kDefaultWidth = 1280, kDefaultHeight = 820;
constexpr double kMinWidth = 900, kMinHeight = 600;

std::optional<fs::path> stateDir(shell::Process& process) {
  auto p = process.paths();
  if (!p) return std::nullopt;
  return p->appData;
}

// Whitespace the spots file may hold between tokens.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A strict reader of the one JSON shape the file holds: {"id": spot, ...}, each spot an object
// with x, y, w, h (other keys skipped, whatever their value) or an array of exactly four.
class SpotsReader {
 public:
  explicit SpotsReader(std::string_view s) : s_(s) {}

  std::optional<std::map<std::string, Spot>> read() {
    std::map<std::string, Spot> out;
    skip();
    if (!eat('{')) return std::nullopt;
    skip();
    if (!eat('}')) {
      for (;;) {
        skip();
        auto key = string();
        if (!key) return std::nullopt;
        skip();
        if (!eat(':')) return std::nullopt;
        skip();
        auto spot = readSpot();
        if (!spot) return std::nullopt;
        out[*key] = *spot;
        skip();
        if (eat(',')) continue;
        if (eat('}')) break;
        return std::nullopt;
      }
    }
    skip();
    if (i_ != s_.size()) return std::nullopt;
    return out;
  }

 private:
  void skip() {
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // A JSON string: its text through the JSON parser, which knows the escapes.
  std::optional<std::string> string() {
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    size_t start = i_++;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return std::nullopt;
    ++i_;
    auto v = base::json::parse(s_.substr(start, i_ - start));
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  // An integer in [lo, hi]: an optional minus and digits, no fraction or exponent.
  std::optional<int64_t> integer(int64_t lo, int64_t hi) {
    size_t start = i_;
    (void)eat('-');
    size_t digits = i_;
    while (i_ < s_.size() && base::isDigit(s_[i_])) ++i_;
    if (i_ == digits) return std::nullopt;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return std::nullopt;
    std::string_view t = s_.substr(start, i_ - start);
    if (t.size() > 12) return std::nullopt;
    int64_t v = std::stoll(std::string(t));
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }

  // Skips any one JSON value (the value of a key that is not x, y, w or h).
  bool skipValue() {
    size_t start = i_;
    int depth = 0;
    bool inString = false;
    for (; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (inString) {
        if (c == '\\') {
          ++i_;
        } else if (c == '"') {
          inString = false;
          if (depth == 0) {
            ++i_;
            break;
          }
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth == 0) break;
        if (--depth == 0) {
          ++i_;
          break;
        }
      } else if (depth == 0 && (c == ',' || isBlank(c))) {
        break;
      }
    }
    auto v = base::json::parse(s_.substr(start, i_ - start));
    return v.has_value();
  }

  std::optional<Spot> readSpot() {
    constexpr int64_t kI32Min = std::numeric_limits<int32_t>::min();
    constexpr int64_t kI32Max = std::numeric_limits<int32_t>::max();
    constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
    const int64_t lo[4] = {kI32Min, kI32Min, 0, 0};
    const int64_t hi[4] = {kI32Max, kI32Max, kU32Max, kU32Max};
    int64_t v[4] = {0, 0, 0, 0};
    if (eat('[')) {
      for (int k = 0; k < 4; ++k) {
        skip();
        auto n = integer(lo[k], hi[k]);
        if (!n) return std::nullopt;
        v[k] = *n;
        skip();
        if (k < 3 && !eat(',')) return std::nullopt;
      }
      if (!eat(']')) return std::nullopt;
    } else if (eat('{')) {
      bool seen[4] = {false, false, false, false};
      skip();
      if (!eat('}')) {
        for (;;) {
          skip();
          auto key = string();
          if (!key) return std::nullopt;
          skip();
          if (!eat(':')) return std::nullopt;
          skip();
          int k = *key == "x" ? 0 : *key == "y" ? 1 : *key == "w" ? 2 : *key == "h" ? 3 : -1;
          if (k < 0) {
            if (!skipValue()) return std::nullopt;
          } else {
            if (seen[k]) return std::nullopt;
            auto n = integer(lo[k], hi[k]);
            if (!n) return std::nullopt;
            v[k] = *n;
            seen[k] = true;
          }
          skip();
          if (eat(',')) continue;
          if (eat('}')) break;
          return std::nullopt;
        }
      }
      for (bool s : seen) {
        if (!s) return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    return Spot{static_cast<int32_t>(v[0]), static_cast<int32_t>(v[1]), static_cast<uint32_t>(v[2]),
                static_cast<uint32_t>(v[3])};
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::string random_id(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 gen{std::random_device{}()};
  std::string out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(kAlphabet[gen() % kAlphabet.size()]);
  return out;
}

bool valid_desk_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeskId) return false;
  for (char c : id) {
    bool ok = base::isAlnum(c) || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> desk_id_from_label(std::string_view label) {
  if (!label.starts_with(kDeskPrefix)) return std::nullopt;
  std::string_view id = label.substr(kDeskPrefix.size());
  if (!valid_desk_id(id)) return std::nullopt;
  return std::string(id);
}

std::map<std::string, Spot> load_desk_spots(const fs::path& dir) {
  auto text = base::fs::readFile((dir / kDeskSpotsFile).string());
  if (!text) return {};
  auto spots = SpotsReader(*text).read();
  return spots ? std::move(*spots) : std::map<std::string, Spot>{};
}

std::string desk_spots_json(const std::map<std::string, Spot>& spots) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, s] : spots) {
    if (!first) out.push_back(',');
    first = false;
    // Ids are checked desk ids: nothing in them needs escaping.
    out += fmt::format(R"("{}":{{"x":{},"y":{},"w":{},"h":{}}})", id, s.x, s.y, s.w, s.h);
  }
  out.push_back('}');
  return out;
}

void save_desk_spot(shell::Process& process, shell::Windows& windows, std::string_view label) {
  auto id = desk_id_from_label(label);
  if (!id) return;
  auto dir = stateDir(process);
  if (!dir) return;
  auto st = windows.windowState(label);
  if (!st || st->minimized) return;
  auto spots = load_desk_spots(*dir);
  spots[*id] = Spot{static_cast<int32_t>(st->position.x), static_cast<int32_t>(st->position.y),
                    static_cast<uint32_t>(std::max(0.0, st->size.width)),
                    static_cast<uint32_t>(std::max(0.0, st->size.height))};
  (void)shell::writeStateFile(*dir / kDeskSpotsFile, desk_spots_json(spots));
}

bool focus_desk_window(shell::Windows& windows, std::string_view id) {
  std::string label = std::string(kDeskPrefix) + std::string(id);
  if (!windows.hasWindow(label)) return false;
  ide::bring_window_forward(windows, label);
  return true;
}

std::expected<void, std::string> build_desk_window(shell::Windows& windows, const std::string& id,
                                                   const std::string& address,
                                                   const std::optional<Spot>& spot) {
  shell::WindowSpec w;
  w.label = std::string(kDeskPrefix) + id;
  w.page = shell::Page::remote(address);
  w.title = "Vemora";
  w.minSize = shell::Size{kMinWidth, kMinHeight};
  if (spot) {
    w.size = {static_cast<double>(spot->w), static_cast<double>(spot->h)};
    w.position = shell::Position{static_cast<double>(spot->x), static_cast<double>(spot->y)};
  } else {
    w.size = {kDefaultWidth, kDefaultHeight};
    w.center = true;
  }
  if (auto s = windows.createWindow(w); !s)
    return std::unexpected("New window: " + s.error().message());
  return {};
}

std::expected<void, std::string> open_desk_window(shell::Process& process, shell::Windows& windows,
                                                  runner_link::RunnerState& state,
                                                  std::string_view desk) {
  std::string id = desk.empty() || desk == "new" ? "desk_" + random_id(6) : std::string(desk);
  if (!valid_desk_id(id)) return std::unexpected("That desk address does not look like one");
  if (focus_desk_window(windows, id)) return {};

  std::string base = state.web_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string address = ide::build_ide_url(base, state.token, ide::palette_hotkey_text(state),
                                           process.info().version, "desk=" + id);
  if (auto parsed = base::parseURI(address); !parsed) {
    return std::unexpected("New window: " + parsed.error().message());
  }
  std::optional<Spot> spot;
  if (auto dir = stateDir(process)) {
    auto spots = load_desk_spots(*dir);
    if (auto it = spots.find(id); it != spots.end()) spot = it->second;
  }
  if (auto built = build_desk_window(windows, id, address, spot); !built) return built;
  ide::bring_window_forward(windows, std::string(kDeskPrefix) + id);
  return {};
}

void open_new_desk_window(shell::Process& process, shell::Windows& windows) {
  auto state = process.states().tryState<runner_link::RunnerState>();
  if (!state) return;
  if (auto r = open_desk_window(process, windows, *state, ""); !r) {
    log::append_desktop_log(process, "desk window: " + r.error());
  }
}

std::optional<std::string> menu_target_window(shell::Windows& windows) {
  for (const auto& label : windows.windowLabels()) {
    if (label != "main" && !desk_id_from_label(label)) continue;
    auto st = windows.windowState(label);
    if (st && st->focused) return label;
  }
  if (windows.hasWindow("main")) return std::string("main");
  return std::nullopt;
}

}  // namespace desktop::windows
