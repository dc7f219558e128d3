#pragma once

// Speech from an outside text-to-speech program that takes a voice model, an output file and the
// text on its standard input, and writes a WAV file. Nothing is remembered between calls: every
// call looks for the program and the voices afresh.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace runner::voice {

// The most text one call speaks, in bytes.
inline constexpr size_t kMaxSpoken = 1200;
// The most of the program's standard error an error text carries.
inline constexpr size_t kMaxErrorOutput = 400;

struct Voice {
  std::string name;  // the model file's name without ".onnx"
  std::string lang;  // from LangOf, may be empty
  std::string path;  // the model file
};

struct Picked {
  std::string name, lang, path;
  bool found = false;
};

struct Piper {
  std::string bin;       // empty: no program
  std::string voiceDir;  // whether or not it exists

  // Sorted by name; none when there are none.
  std::optional<std::vector<Voice>> Voices() const;
  Picked Pick(std::string_view name, std::string_view lang) const;
  base::Result<std::string> Say(const base::Context& ctx, std::string_view text,
                                std::string_view name, std::string_view lang) const;
};

// ".vemora" in `home`, the home folder given by the caller (".vemora" when it is empty).
std::string Root(std::string_view home);
// The program and voices under Root(home), the program else on the search path.
Piper Find(std::string_view home);
// The two-letter code before the first "_", lower-cased; empty otherwise.
std::string LangOf(std::string_view name);

}  // namespace runner::voice
