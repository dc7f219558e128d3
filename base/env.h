#pragma once

// Reading the process environment, and the settings a program's entry reads from it once and
// hands down.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

// The value of the environment variable `name`, or `fallback` when it is unset or empty.
std::string envOr(std::string_view name, std::string_view fallback);

// The folder for temporary files: TMPDIR when set and not empty, else /tmp. Like the search path,
// it belongs to the platform, not to a program's settings.
std::string tempFolder();

// Settings by name, as a program's entry read them from its environment, handed down from there
// so that nothing below the entry reads the environment itself. A name set to the empty text
// reads as unset. Copies share one immutable table.
class Environment {
 public:
  // A value, empty when unset.
  using Lookup = std::function<std::string(std::string_view name)>;

  // Nothing set.
  Environment() = default;
  // From "NAME=value" entries; an entry without "=" is skipped and a later entry of a name wins.
  explicit Environment(const std::vector<std::string>& entries);
  Environment(std::initializer_list<std::pair<std::string, std::string>> values);

  // The process environment as it is now; only a program's entry calls it.
  static Environment fromProcess();
  // Over a lookup, asked at each get (for tests that watch which settings are read).
  static Environment over(Lookup lookup);

  // The value, or "" when unset.
  std::string get(std::string_view name) const;
  // Whether `name` is set, to the empty text too: for the few settings that count by being there.
  bool has(std::string_view name) const;
  // The value, or `fallback` when unset or empty.
  std::string getOr(std::string_view name, std::string_view fallback) const;
  // A copy with `name` set to `value`.
  Environment with(std::string name, std::string value) const;
  // get, as a function that keeps this table alive.
  Lookup lookup() const;
  // Every entry as "NAME=value" in name order, for a program started with these settings; none
  // for one made over a lookup.
  std::vector<std::string> entries() const;

 private:
  using Table = std::map<std::string, std::string, std::less<>>;
  explicit Environment(Table table);
  std::shared_ptr<const Table> table_;
  std::shared_ptr<const Lookup> lookup_;  // instead of the table when set
};

}  // namespace base
