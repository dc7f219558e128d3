#pragma once

// What both executors share about starting a tool.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/proc/process.h"

namespace runner::executor {

// The longest one task may keep a tool running; past it the tool's group is killed.
inline constexpr base::Duration kToolTimeLimit = std::chrono::hours(1);
// The most of a tool's output a run keeps.
inline constexpr size_t kMaxToolOutput = 16u << 20;

// A command for `argv` in `workDir` with the cleaned environment; the prompt goes in on standard
// input, so it can never be read as an option and is not limited by the size of one argument.
base::proc::Command toolCommand(std::vector<std::string> argv, const std::string& workDir,
                                std::string prompt);

// "16 MiB", or the bytes when not whole MiB.
std::string outputText(size_t bytes);

// The text of a run that did not succeed: the context's error when the tool was ended for it,
// else why it could not start or how it ended.
std::string failureText(const base::proc::Outcome& o, const base::Context& ctx);

// A tool's merged output split into lines as it comes (a "\r" before the "\n" dropped). A line
// longer than `limit` stops the reading and calls `stop`, so the tool's whole group ends and the
// wait cannot hang on a child that keeps writing.
struct ToolLines {
  size_t limit;
  std::function<void(const std::string&)> onLine;  // each line as it is complete; may be empty
  std::function<void()> stop;
  std::vector<std::string> lines;
  std::string pending;
  bool tooLong = false;
  bool keep = true;  // false: lines go to onLine only, so a long run holds none of them

  void feed(std::string_view chunk);
  // The last line, when the output did not end with one.
  void finish();

 private:
  void emit();
};

}  // namespace runner::executor
