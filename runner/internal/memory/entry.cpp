#include "runner/internal/memory/entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "base/hex.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace runner::memory {
namespace json = base::json;

namespace {

constexpr int64_t kDay = 86400;

bool known(std::string_view kind) { return kind == kFact || kind == kEpisode || kind == kSummary; }

int64_t halfLife(std::string_view kind) {
  if (kind == kFact) return 180 * kDay;
  if (kind == kSummary) return 90 * kDay;
  return 30 * kDay;
}

std::string normalize(std::string_view text) {
  std::string lower = base::lowerUnicode(text);
  std::string out;
  for (std::string_view w : base::fieldsUnicodeView(lower)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Members of the wrong type make the line unreadable, as they would for a typed decoder; a null
// member counts as absent. Texts are moved out of the parsed line.
bool takeString(json::Value& m, std::string& out) {
  if (m.is_null()) return true;
  if (!m.is_string()) return false;
  out = std::move(m.get_ref<std::string&>());
  return true;
}

bool takeList(json::Value& m, std::vector<std::string>& out) {
  if (m.is_null()) return true;
  if (!m.is_array()) return false;
  for (auto& el : m) {
    if (!el.is_string()) return false;
    out.push_back(std::move(el.get_ref<std::string&>()));
  }
  return true;
}

void putList(json::Value& obj, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) obj[key] = list;
}

// The positions of the entries, heaviest first, equal weights in their given order.
std::vector<size_t> byWeight(const std::vector<Entry>& entries, base::SysTime now,
                             std::vector<double>& weights) {
  weights.resize(entries.size());
  std::vector<size_t> order(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    weights[i] = Weight(now, entries[i]);
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return weights[a] > weights[b]; });
  return order;
}

}  // namespace

std::string localTime(int64_t at, std::string_view format) {
  // strftime's year is an int counted from 1900, and unpadded below 1000.
  base::CivilTime c = base::civilTime(at, base::Zone::kLocal);
  const std::pair<char, int> fields[] = {
      {'m', c.month}, {'d', c.day}, {'H', c.hour}, {'M', c.minute}, {'S', c.second}};
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    char d = format[++i];
    auto f = std::find_if(std::begin(fields), std::end(fields),
                          [&](const auto& p) { return p.first == d; });
    if (d == 'Y') {
      out += base::yearText(c.year);
    } else if (f != std::end(fields)) {
      out += fmt::format("{:02d}", f->second);
    } else {
      out += d == '%' ? "%" : std::string{'%', d};
    }
  }
  return out;
}

double defaultSalience(std::string_view kind) {
  if (kind == kFact) return 0.7;
  if (kind == kSummary) return 0.8;
  return 0.5;
}

std::string IDFor(std::string_view kind, std::string_view text) {
  std::string data(kind);
  data += '|';
  data += normalize(text);
  return base::hexEncode(base::sha256(data).substr(0, 8));
}

json::Value toJSON(const Entry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  v["kind"] = e.Kind;
  v["text"] = e.Text;
  if (!e.Source.empty()) v["source"] = e.Source;
  putList(v, "refs", e.Refs);
  putList(v, "tags", e.Tags);
  v["at"] = e.At;
  if (e.Salience != 0) v["salience"] = e.Salience;
  putList(v, "covers", e.Covers);
  return v;
}

std::string line(const Entry& e) {
  json::Value v = json::Value::object();
  v["id"] = e.ID;
  v["kind"] = e.Kind;
  v["fact"] = e.Text;
  if (!e.Source.empty()) v["source"] = e.Source;
  v["learnedAt"] =
      e.At <= 0 ? std::string()
                : base::formatRFC3339(base::SysTime(std::chrono::seconds(e.At)), base::Zone::kUTC);
  if (!e.Text.empty()) v["text"] = e.Text;
  putList(v, "refs", e.Refs);
  putList(v, "tags", e.Tags);
  if (e.Salience != 0) v["salience"] = e.Salience;
  putList(v, "covers", e.Covers);
  if (e.At != 0) v["at"] = e.At;
  return json::encode(v);
}

std::optional<Entry> parseLine(std::string_view text) {
  auto v = json::parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  Entry e;
  std::string id, kind, fact, body, learnedAt;
  int64_t at = 0;
  double salience = 0;
  // One pass over the members; a repeated key was already folded by the parser.
  for (auto it = v->begin(); it != v->end(); ++it) {
    const std::string& key = it.key();
    json::Value& m = it.value();
    bool ok = true;
    if (key == "id") {
      ok = takeString(m, id);
    } else if (key == "kind") {
      ok = takeString(m, kind);
    } else if (key == "fact") {
      ok = takeString(m, fact);
    } else if (key == "source") {
      ok = takeString(m, e.Source);
    } else if (key == "learnedAt") {
      ok = takeString(m, learnedAt);
    } else if (key == "text") {
      ok = takeString(m, body);
    } else if (key == "refs") {
      ok = takeList(m, e.Refs);
    } else if (key == "tags") {
      ok = takeList(m, e.Tags);
    } else if (key == "covers") {
      ok = takeList(m, e.Covers);
    } else if (key == "salience") {
      ok = m.is_null() || m.is_number();
      if (ok && !m.is_null()) salience = m.get<double>();
    } else if (key == "at") {
      ok = m.is_null() || m.is_number_integer();
      if (ok && !m.is_null()) at = m.get<int64_t>();
    }
    if (!ok) return std::nullopt;
  }
  e.Text = body.empty() ? std::move(fact) : std::move(body);
  if (e.Text.empty()) return std::nullopt;
  if (at == 0 && !learnedAt.empty()) {
    if (auto t = base::parseRFC3339(learnedAt)) {
      at = std::chrono::floor<std::chrono::seconds>(t->time_since_epoch()).count();
    }
  }
  e.At = at;
  e.Kind = known(kind) ? std::move(kind) : std::string(kFact);
  e.ID = id.empty() ? IDFor(e.Kind, e.Text) : std::move(id);
  e.Salience = salience != 0 ? salience : defaultSalience(e.Kind);
  return e;
}

double Weight(base::SysTime now, const Entry& e) {
  int64_t nowSec = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  double age = static_cast<double>(std::max<int64_t>(0, nowSec - e.At));
  double x = age / static_cast<double>(halfLife(e.Kind));
  double whole = std::floor(x);
  double decay = std::pow(0.5, whole) * (1 - 0.5 * (x - whole));
  if (e.Kind == kFact) return (0.9 + 0.1 * decay) * e.Salience;
  return decay * e.Salience;
}

std::vector<std::string> coveredIDs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.Kind != kSummary) continue;
    out.insert(out.end(), e.Covers.begin(), e.Covers.end());
  }
  return out;
}

std::vector<Entry> Select(std::vector<Entry> entries, base::SysTime now, int limit) {
  std::vector<std::string> coveredList = coveredIDs(entries);
  std::unordered_set<std::string> covered(coveredList.begin(), coveredList.end());
  if (!covered.empty()) {
    std::erase_if(entries, [&](const Entry& e) { return covered.contains(e.ID); });
  }
  std::vector<double> weights;
  const std::vector<size_t> order = byWeight(entries, now, weights);
  if (limit <= 0) limit = 12;
  const size_t max = static_cast<size_t>(limit);
  std::vector<size_t> picked;
  std::unordered_set<std::string_view> taken;
  const size_t reserved = max / 3;
  for (size_t i : order) {
    if (picked.size() >= reserved) break;
    if (entries[i].Kind == kEpisode) {
      picked.push_back(i);
      taken.insert(entries[i].ID);
    }
  }
  for (size_t i : order) {
    if (picked.size() >= max) break;
    if (taken.contains(entries[i].ID)) continue;
    picked.push_back(i);
    taken.insert(entries[i].ID);
  }
  std::stable_sort(picked.begin(), picked.end(),
                   [&](size_t a, size_t b) { return weights[a] > weights[b]; });
  std::vector<Entry> result;
  result.reserve(picked.size());
  for (size_t i : picked) result.push_back(std::move(entries[i]));
  return result;
}

std::string Prompt(const std::vector<Entry>& entries) {
  if (entries.empty()) return {};
  std::string out = "What MOX already knows (its own memory — not proof):\n";
  for (const auto& e : entries) {
    out += "- [" + e.Kind + " " + localTime(e.At, "%Y-%m-%d") + "] " + e.Text;
    if (!e.Refs.empty()) {
      out += " (";
      for (size_t i = 0; i < e.Refs.size(); ++i) {
        if (i > 0) out += ", ";
        out += e.Refs[i];
      }
      out += ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace runner::memory
