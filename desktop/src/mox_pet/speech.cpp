#include "desktop/src/mox_pet/speech.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/context.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace desktop::mox_pet {

namespace {

constexpr size_t kLongestSpoken = 700;
constexpr std::string_view kCodeSentence = "The code is in the bubble.";
constexpr std::string_view kRestSentence = " The rest is in the bubble.";
constexpr size_t kVoiceErrorLimit = 4096;

size_t charLength(std::string_view s, size_t i, char32_t& c) {
  size_t n = base::decodeUtf8(s, i, c);
  if (n == 0) {
    c = 0xFFFD;
    return 1;
  }
  return n;
}

std::vector<std::string_view> splitWhite(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  char32_t c;
  for (size_t i = 0; i < s.size();) {
    size_t n = charLength(s, i, c);
    if (base::isUnicodeSpace(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// "[text](target)" as its text alone; the first "[" that opens no link ends the search.
std::string dropLinkTargets(std::string_view line) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t open = line.find('[', pos);
    size_t close = open == std::string_view::npos ? open : line.find(']', open + 1);
    bool link =
        close != std::string_view::npos && close + 1 < line.size() && line[close + 1] == '(';
    size_t end = link ? line.find(')', close + 2) : std::string_view::npos;
    if (end == std::string_view::npos) {
      out.append(line.substr(pos));
      return out;
    }
    out.append(line.substr(pos, open - pos));
    out.append(line.substr(open + 1, close - open - 1));
    pos = end + 1;
  }
}

std::string cleanLine(std::string_view line) {
  size_t marks = line.find_first_not_of("#>-*+");
  line = marks == std::string_view::npos ? std::string_view() : line.substr(marks);
  line = base::trimUnicodeView(line);
  size_t stop = line.find_first_of(".)");
  if ((stop == 1 || stop == 2) &&
      std::all_of(line.begin(), line.begin() + stop, [](char c) { return base::isDigit(c); })) {
    line = base::trimUnicodeView(line.substr(stop + 1));
  }
  std::string words;
  for (const auto& w : speakable_words(dropLinkTargets(line))) {
    if (!words.empty()) words += ' ';
    words += w;
  }
  return words;
}

// The first 700 characters cut after their last sentence end, else before their last space.
std::string cutLong(const std::string& text) {
  size_t bytes = 0, chars = 0, lastEnd = std::string::npos, lastSpace = std::string::npos;
  char32_t c;
  while (bytes < text.size() && chars < kLongestSpoken) {
    size_t n = charLength(text, bytes, c);
    if (c == '.' || c == '!' || c == '?' || c == U'\u2026') lastEnd = bytes + n;
    if (c == ' ') lastSpace = bytes;
    bytes += n;
    ++chars;
  }
  if (bytes == text.size()) return text;
  std::string_view kept(text.data(), bytes);
  if (lastEnd != std::string::npos) {
    kept = kept.substr(0, lastEnd);
  } else if (lastSpace != std::string::npos) {
    kept = kept.substr(0, lastSpace);
  }
  return std::string(base::trimUnicodeView(kept)) + std::string(kRestSentence);
}

// Letters, digits and every byte of a non-ASCII character.
bool wordByte(char c) { return base::isAlnum(c) || static_cast<unsigned char>(c) >= 0x80; }

// The word with its emphasis marks left out: every "*", "`" and "~~", and the "_" runs that open
// or close a word ("_it_", "__bold__"); underscores inside a word ("snake_case") are part of it.
std::string withoutEmphasis(std::string_view word) {
  std::string out;
  for (size_t i = 0; i < word.size();) {
    char c = word[i];
    if (c == '*' || c == '`') {
      ++i;
      continue;
    }
    if (c == '~' && i + 1 < word.size() && word[i + 1] == '~') {
      i += 2;
      continue;
    }
    if (c == '_') {
      size_t end = word.find_first_not_of('_', i);
      if (end == std::string_view::npos) end = word.size();
      bool inside =
          !out.empty() && wordByte(out.back()) && end < word.size() && wordByte(word[end]);
      if (inside) out.append(word.substr(i, end - i));
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

bool executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

std::vector<std::string> speakable_words(std::string_view line) {
  std::vector<std::string> out;
  for (std::string_view word : splitWhite(line)) {
    std::string plain = withoutEmphasis(word);
    std::string_view bare = base::trimView(plain, "()<>,.");
    if (bare.starts_with("http://") || bare.starts_with("https://") || bare.starts_with("www.")) {
      continue;
    }
    std::string_view kept = base::trimView(plain, "#");
    if (!kept.empty()) out.emplace_back(kept);
  }
  return out;
}

std::string speech_text(std::string_view answer) {
  std::string spoken;
  bool inCode = false, sawCode = false;
  auto add = [&](std::string_view piece) {
    if (!spoken.empty()) spoken += ' ';
    spoken += piece;
  };
  for (std::string_view rest = answer; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trimUnicodeView(line);
    if (line.starts_with("```") || line.starts_with("~~~")) {
      inCode = !inCode;
      sawCode = true;
      continue;
    }
    if (inCode) continue;
    std::string clean = cleanLine(line);
    if (!clean.empty()) add(clean);
  }
  if (sawCode) add(kCodeSentence);
  return cutLong(spoken);
}

std::expected<void, std::string> pet_say(PetState& state, std::string_view answer,
                                         const VoicePrograms& programs) {
  auto started = start_pet_speech(state, answer, programs);
  if (!started) return std::unexpected(started.error());
  if (!*started) return {};
  return await_speech(state, std::move(**started), programs.start_grace);
}

std::expected<std::optional<StartedSpeech>, std::string> start_pet_speech(
    PetState& state, std::string_view answer, const VoicePrograms& programs) {
  if (!state.pet_on) return std::nullopt;
  return speak_aloud(state, speech_text(answer), programs);
}

std::expected<std::optional<StartedSpeech>, std::string> speak_aloud(
    PetState& state, std::string_view text, const VoicePrograms& programs) {
  text = base::trimUnicodeView(text);
  if (text.empty()) return std::nullopt;
  hush_pet(state);
  const PetSpeech& speech = state.speech;
  base::proc::Command cmd;
  bool espeak = !executable(programs.say) && executable(programs.espeak);
  cmd.argv = {espeak ? programs.espeak : programs.say, espeak ? "-s" : "-r",
              std::to_string(speech.rate)};
  if (speech.voice) {
    cmd.argv.push_back("-v");
    cmd.argv.push_back(*speech.voice);
  }
  cmd.argv.push_back("--");
  cmd.argv.emplace_back(text);
  // What a failing voice says is its error; a sound server it started may hold the pipe on.
  cmd.stderrMode = base::proc::Output::kCapture;
  cmd.captureLimit = kVoiceErrorLimit;
  cmd.waitDelay = std::chrono::seconds(1);
  auto started = base::proc::Process::start(base::Context::background(), std::move(cmd));
  if (!started)
    return std::unexpected("the system voice would not start: " + started.error().message());
  StartedSpeech out;
  out.pid = (*started)->pid();
  // Opened before anyone can reap the child, so the descriptor names this very process.
  out.exit.reset(static_cast<int>(::syscall(SYS_pidfd_open, out.pid, 0)));
  std::lock_guard lock(state.speech.child_mu);
  state.speech.child = std::move(*started);
  return out;
}

std::expected<void, std::string> await_speech(PetState& state, StartedSpeech started,
                                              base::Duration grace) {
  // Without a way to watch the process it counts as speaking.
  if (!started.exit) return {};
  struct pollfd ended {
    started.exit.get(), POLLIN, 0
  };
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(grace).count();
  int n = 0;
  do {
    n = ::poll(&ended, 1, static_cast<int>(std::clamp<int64_t>(ms, 0, INT32_MAX)));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::lock_guard lock(state.speech.child_mu);
  auto& child = state.speech.child;
  // Hushed, or cut off by a newer answer: not a failure of the voice.
  if (!child || child->pid() != started.pid) return {};
  const base::proc::Outcome& outcome = child->wait();
  if (!outcome.state.exited) return {};
  // Its last line says why; some voices end with status 0 even when they could not speak, and
  // tell only there.
  std::string said;
  for (const auto& line : base::split(outcome.stderrText, '\n')) {
    std::string_view t = base::trimUnicodeView(line);
    if (!t.empty()) said = t;
  }
  if (outcome.state.code == 0 && said.empty()) return {};
  if (said.empty()) said = outcome.state.text();
  child.reset();
  return std::unexpected("the system voice failed: " + said);
}

void hush_pet(PetState& state) {
  std::lock_guard lock(state.speech.child_mu);
  if (!state.speech.child) return;
  (void)state.speech.child->kill();
  state.speech.child->wait();
  state.speech.child.reset();
}

}  // namespace desktop::mox_pet
