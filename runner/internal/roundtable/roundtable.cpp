#include "runner/internal/roundtable/roundtable.h"

#include <fmt/format.h>

#include <utility>

#include "base/strings.h"

namespace runner::roundtable {
namespace {

void appendLines(std::string& out, const std::vector<Line>& lines, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    out += fmt::format("[{}] {}\n", lines[i].From, base::trimView(lines[i].Text));
  }
}

// The seat that writes the outcome: the named one while it is still seated, else the first seat
// still seated; nullptr when everyone left.
const Seat* pickSummarist(const std::vector<Seat>& seats, std::string_view name) {
  std::string_view want = base::trimView(name);
  if (!want.empty()) {
    for (const auto& s : seats) {
      if (s.ask && s.Name == want) return &s;
    }
  }
  for (const auto& s : seats) {
    if (s.ask) return &s;
  }
  return nullptr;
}

// The summary never fails the table: its problems go into the room.
void finish(const base::Context& ctx, const PostFunc& post, const Request& req,
            const std::vector<Line>& transcript, Minutes& m) {
  const Seat* summarist = pickSummarist(req.Seats, req.Summarist);
  if (summarist == nullptr || transcript.empty()) return;
  // Asked even after the table was stopped or ran out of time.
  auto [sctx, cancel] = base::withTimeout(base::withoutCancel(ctx), kSummaryLimit);
  auto answer = summarist->ask(sctx, BuildSummary(req.Question, transcript));
  cancel();
  if (!answer) {
    (void)post("roundtable", "no outcome: " + answer.error().message());
    return;
  }
  if (Silent(*answer)) {
    (void)post("roundtable", "the table ended without an outcome: nobody summed it up");
    return;
  }
  Outcome o = ParseOutcome(*answer);
  m.Resolution = o.Decision;
  m.Rejected = o.Rejected;
  m.FullText = o.Summary;
  (void)post("roundtable", o.Summary);
}

}  // namespace

std::string Lens(size_t position, std::string_view lens) {
  std::string_view own = base::trimView(lens);
  if (!own.empty()) return std::string(own);
  return std::string(defaultLenses[position % defaultLenses.size()]);
}

std::string Build(std::string_view seat, std::string_view lens, std::string_view question,
                  const std::vector<Line>& since, int round, int rounds) {
  std::string out;
  out += fmt::format("You are {} at a round table with other AI assistants.\n", base::quote(seat));
  out += fmt::format("Your angle this time: {}.\n\n", lens);
  out += fmt::format("The question on the table:\n{}\n\n", base::trimView(question));
  if (!since.empty()) {
    out += "Said since your last turn:\n";
    appendLines(out, since);
    out += "\n";
  } else {
    out += "Nobody has spoken yet. You go first.\n\n";
  }
  out += fmt::format("This is round {} of at most {}.\n", round, rounds);
  out +=
      "Rules of this table:\n"
      "- Answer in at most 120 words, with no preamble and no summary of what others said.\n"
      "- Disagree when you disagree and say exactly what is wrong: agreeing to be polite wastes "
      "the table.\n"
      "- Do not repeat a point already on the table; add to it, refute it or sharpen it.\n"
      "- If you have genuinely nothing to add, answer exactly \"NOTHING NEW\" and nothing else.\n";
  return out;
}

bool Silent(std::string_view answer) {
  std::string_view t = base::trimView(answer);
  return t.empty() || base::upperASCII(t).starts_with("NOTHING NEW");
}

std::string BuildSummary(std::string_view question, const std::vector<Line>& transcript) {
  std::string out =
      "The round table is over. Write its outcome for someone who did not attend.\n\n";
  out += fmt::format("The question was:\n{}\n\n", base::trimView(question));
  out += "The whole conversation:\n";
  appendLines(out, transcript);
  out +=
      "\n"
      "Answer in exactly this shape, nothing else:\n"
      "DECISION: <one paragraph: what to do>\n"
      "REJECTED:\n"
      "- <an option that was considered and dropped> — <why it is worse>\n"
      "- <…> — <…>\n"
      "\n"
      "If the table did not converge, say so in DECISION instead of inventing agreement.\n"
      "REJECTED must not be empty: a conversation that rejected nothing decided nothing.\n";
  return out;
}

Outcome ParseOutcome(std::string_view answer) {
  Outcome o;
  o.Summary = base::trim(answer);
  bool open = false;
  for (const auto& raw : base::split(answer, '\n')) {
    std::string_view line = base::trimView(raw);
    std::string up = base::upperASCII(line);
    if (up.starts_with("DECISION:")) {
      o.Decision = base::trim(line.substr(9));
      open = false;
    } else if (up.starts_with("REJECTED:")) {
      open = true;
      std::string first = base::trim(line.substr(9));
      if (!first.empty()) o.Rejected.push_back(std::move(first));
    } else if (open && line.starts_with("-")) {
      std::string item = base::trim(line.substr(1));
      if (!item.empty()) o.Rejected.push_back(std::move(item));
    } else if (open && !line.empty()) {
      open = false;
    }
  }
  if (o.Decision.empty()) o.Decision = o.Summary;
  return o;
}

std::vector<std::string> Describe(const std::vector<Seat>& seats) {
  std::vector<std::string> out;
  out.reserve(seats.size());
  for (size_t i = 0; i < seats.size(); ++i) {
    out.push_back(fmt::format("{}: {}", seats[i].Name, Lens(i, seats[i].Lens)));
  }
  return out;
}

base::Result<Minutes> Run(const base::Context& ctx, const PostFunc& post, Request req) {
  if (base::trimView(req.Question).empty()) {
    return base::fail(base::Error("a round table needs a question"));
  }
  if (req.Seats.size() < 2) {
    return base::fail(base::Error("a round table needs at least two participants"));
  }
  int rounds = req.Rounds < 1 ? 3 : req.Rounds;
  Minutes m;
  m.Ended = "rounds ran out";
  std::vector<Line> transcript;
  // How much of the transcript each seat has seen.
  std::vector<size_t> seen(req.Seats.size(), 0);
  size_t seated = req.Seats.size();

  if (auto ok = post("human", req.Question); !ok) return base::fail(ok.error());

  for (int round = 1; round <= rounds; ++round) {
    m.LastRound = round;
    bool spoke = false;
    for (size_t i = 0; i < req.Seats.size(); ++i) {
      Seat& seat = req.Seats[i];
      if (!seat.ask) continue;
      if (ctx.done()) {
        m.Ended = "stopped by the human";
        finish(ctx, post, req, transcript, m);
        return m;
      }
      std::vector<Line> since(transcript.begin() + static_cast<ptrdiff_t>(seen[i]),
                              transcript.end());
      std::string prompt = Build(seat.Name, Lens(i, seat.Lens), req.Question, since, round, rounds);
      auto answer = seat.ask(ctx, prompt);
      if (!answer) {
        std::string text = "failed: " + answer.error().message();
        (void)post(seat.Name, text);
        transcript.push_back(Line{seat.Name, std::move(text)});
        seat.ask = nullptr;
        --seated;
        continue;
      }
      ++m.Turns;
      if (Silent(*answer)) {
        seen[i] = transcript.size();
        continue;
      }
      if (auto ok = post(seat.Name, *answer); !ok) return base::fail(ok.error());
      transcript.push_back(Line{seat.Name, std::move(*answer)});
      seen[i] = transcript.size();
      spoke = true;
    }
    if (seated < 2) {
      m.Ended = "a participant failed";
      break;
    }
    if (!spoke) {
      m.Ended = "nobody had anything to add";
      break;
    }
  }
  finish(ctx, post, req, transcript, m);
  return m;
}

}  // namespace runner::roundtable
