#include "runner/internal/review/review_judges.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <array>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "runner/internal/fleet/drivers.h"

namespace runner::review {

using runner::fleet::runClaudeChat;

namespace {

constexpr size_t kEvidenceKeep = 119;
constexpr size_t kEvidenceMax = 120;

constexpr std::string_view kWhyCore =
    "Ядро должно оставаться выносимым: его домен опирается только на стандартную библиотеку "
    "языка, единственная внешняя зависимость — библиотека YAML (v3), и адаптеры оно никогда не "
    "импортирует (CLAUDE.md, жёсткое правило 1)";
constexpr std::string_view kWhySchema =
    "Схема нейтральна к среде исполнения: ничего специфичного для рантайма в контракт не "
    "попадает, только в адаптеры лейнов (CLAUDE.md, жёсткое правило 2)";
constexpr std::string_view kWhyChassis =
    "Внутренние сервисы стоят на каркасе apps/api/chassis и берут оттуда конфигурацию из "
    "окружения, структурированные логи, внедрение зависимостей и жизненный цикл (CLAUDE.md, "
    "жёсткое правило 6). ";
constexpr std::string_view kWhySecrets =
    "Секреты живут в Doppler и приходят оттуда; значение рядом с кодом считается "
    "скомпрометированным и ротируется (CLAUDE.md, жёсткое правило 7)";

// The two outside imports the core may have.
constexpr std::string_view kYamlModule = "gopkg.in/yaml.v3";
constexpr std::string_view kCoreModule = "vemora.app/core";

// Compiled on first use, not at every start.
const LazyRE2 kHunkStart = {R"(\+(\d+))"};
const LazyRE2 kImportLine = {R"re(^\s*(?:import\s+)?(?:[A-Za-z0-9_.]+\s+)?"([^"]*)"\s*$)re"};
const LazyRE2 kRuntimeWords = {
    R"(\b(cf_binding|wasi_preopen|lambda_arn|k8s_namespace|docker_socket)\b)"};

struct secretPattern {
  RE2 pattern;
  std::string_view label;
};
const std::array<secretPattern, 5>& secretPatterns() {
  static const std::array<secretPattern, 5> kPatterns = {{
      {RE2(R"(\bgh[pousr]_[A-Za-z0-9]{20,})"), "токен GitHub"},
      {RE2(R"(\bsk-[A-Za-z0-9-]{20,})"), "ключ провайдера модели"},
      {RE2(R"(\bAKIA[0-9A-Z]{16})"), "ключ AWS"},
      {RE2(R"(-----BEGIN (?:RSA |OPENSSH |EC )?PRIVATE KEY-----)"), "приватный ключ"},
      {RE2(R"(\bxox[abprs]-[A-Za-z0-9-]{10,})"), "токен Slack"},
  }};
  return kPatterns;
}

// What stands for a line that holds a secret.
std::optional<std::string> secretEvidence(std::string_view text) {
  for (const auto& p : secretPatterns()) {
    if (RE2::PartialMatch(text, p.pattern)) return std::string(p.label) + " в этой строке";
  }
  return std::nullopt;
}

std::string evidenceOf(std::string_view text) {
  std::string_view t = base::trimView(text);
  if (t.size() > kEvidenceMax) return std::string(t.substr(0, kEvidenceKeep)) + "…";
  return std::string(t);
}

// Outside the language's own library: the first path element names a host.
bool liftBreaking(std::string_view path) {
  std::string_view first = path.substr(0, path.find('/'));
  if (first.find('.') == std::string_view::npos) return false;
  if (path.starts_with(kYamlModule)) return false;
  if (path == kCoreModule || (path.starts_with(kCoreModule) && path.size() > kCoreModule.size() &&
                              path[kCoreModule.size()] == '/')) {
    return false;
  }
  return true;
}

std::string clipped(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "\n…(clipped)";
}

constexpr std::string_view kOpening =
    "Ты — MOX, ревьюер в IDE продукта. Ты читаешь дифф вместе с результатами прогонов и уже "
    "найденными нарушениями архитектуры. Правила ответа:\n"
    "1. Опирайся на факты прогонов: упавший тест — главное, что нужно сказать.\n"
    "2. У каждой находки есть файл и строка из диффа; без места нет находки.\n"
    "3. Где возможны несколько решений, дай варианты в options, а не один вердикт.\n"
    "4. Если намерение изменения не читается из диффа, спроси в questions, а не гадай.\n"
    "5. Не пересказывай дифф и не хвали; молчание там, где сказать нечего, — хороший ответ.\n"
    "6. severity: bug (сломано), risk (сломается), smell (мешает), nit (мелочь).\n"
    "Ответь только JSON такого вида, без текста вокруг: "
    R"({"summary": "...", "findings": [{"file": "a.go", "line": 12, "severity": "bug", )"
    R"("title": "...", "body": "...", "options": ["..."], "confidence": "high"}], )"
    R"("questions": ["..."]})";

}  // namespace

base::json::Value ArchViolation::toJSON() const {
  base::json::Value v = base::json::Value::object();
  v["rule"] = rule;
  v["severity"] = severity;
  v["file"] = file;
  v["line"] = line;
  v["evidence"] = evidence;
  v["why"] = why;
  return v;
}

std::vector<AddedLine> addedLines(std::string_view diff) {
  std::vector<AddedLine> out;
  std::optional<std::string> file;
  int n = 0;
  for (const std::string& raw : base::split(diff, '\n')) {
    std::string_view line = raw;
    if (line.starts_with("+++ ")) {
      std::string f = base::trim(line.substr(4));
      if (f == "/dev/null") {
        file.reset();
      } else {
        if (f.starts_with("b/")) f.erase(0, 2);
        file = std::move(f);
      }
    } else if (line.starts_with("@@")) {
      if (!RE2::PartialMatch(line, *kHunkStart, &n)) n = 0;
    } else if (file && n != 0) {
      if (line.starts_with('+')) {
        out.push_back(AddedLine{*file, n, std::string(line.substr(1))});
        ++n;
      } else if (!line.starts_with('-') && !line.starts_with('\\')) {
        ++n;
      }
    }
  }
  return out;
}

std::vector<ArchViolation> checkArchitecture(const std::vector<AddedLine>& lines) {
  std::vector<ArchViolation> out;
  auto report = [&](const AddedLine& l, std::string_view rule, std::string_view severity,
                    std::string evidence, std::string why) {
    out.push_back(ArchViolation{std::string(rule), std::string(severity), l.file, l.line,
                                std::move(evidence), std::move(why)});
  };
  for (const auto& l : lines) {
    std::string_view f = l.file;
    if (f.starts_with("core/") && f.ends_with(".go")) {
      std::string path;
      if (RE2::FullMatch(l.text, *kImportLine, &path) && liftBreaking(path)) {
        report(l, "core-stays-liftable", "error", evidenceOf(l.text), std::string(kWhyCore));
      }
    }
    if ((f.starts_with("core/model/") || f.starts_with("core/schema/") ||
         f.starts_with("packages/block-schema/src/")) &&
        RE2::PartialMatch(l.text, *kRuntimeWords)) {
      report(l, "schema-runtime-neutral", "error", evidenceOf(l.text), std::string(kWhySchema));
    }
    if (f.starts_with("apps/api/services/") && f.ends_with(".go") && !f.ends_with("_test.go")) {
      std::string_view call;
      if (l.text.find("os.Getenv(") != std::string::npos) {
        call = "os.Getenv";
      } else if (l.text.find("log.Printf(") != std::string::npos ||
                 l.text.find("log.Println(") != std::string::npos) {
        call = "log.Printf";
      }
      if (!call.empty()) {
        report(l, "services-use-chassis", "warn", evidenceOf(l.text),
               fmt::format("{}Свой {} разъезжается с каркасом.", kWhyChassis, call));
      }
    }
    if (auto evidence = secretEvidence(l.text)) {
      report(l, "secrets-live-in-doppler", "error", std::move(*evidence), std::string(kWhySecrets));
    }
  }
  return out;
}

std::string maskSecrets(std::string_view diff) {
  std::string out;
  out.reserve(diff.size());
  size_t start = 0;
  while (start <= diff.size()) {
    size_t end = diff.find('\n', start);
    std::string_view line =
        diff.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (auto evidence = secretEvidence(line)) {
      // The diff marker stays, so the masked line still reads as added, removed or context.
      if (!line.empty() && (line[0] == '+' || line[0] == '-' || line[0] == ' ')) out += line[0];
      out += *evidence;
    } else {
      out += line;
    }
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string reviewPrompt(std::string_view scope, std::string_view diff,
                         const std::vector<HarnessOutcome>& harness,
                         const std::vector<ArchViolation>& violations) {
  std::string p(kOpening);
  p += "\n\nЧто ревьюим: ";
  p += scope == "branch" ? "эта ветка против своего upstream" : "незакоммиченная работа";
  if (harness.empty()) {
    p += "\n\nПрогонов не было (нечего запускать или их не нашли) — скажи об этом в summary.";
  } else {
    p += "\n\nПрогоны:";
    for (const auto& h : harness) {
      p += fmt::format("\n- {} ({}): {}{}", h.name, h.cmd, h.ok ? "зелено" : "КРАСНОЕ",
                       h.cached ? " (из кэша: модуль не менялся)" : "");
      if (!h.ok && !h.tail.empty()) {
        p += "\n    хвост вывода:\n";
        p += clipped(h.tail, kPromptTailBytes);
      }
    }
  }
  if (!violations.empty()) {
    p += "\n\nНарушения правил репозитория (уже проверены кодом, не перепроверяй — используй):";
    for (const auto& v : violations) {
      p += fmt::format("\n- [{}] {}:{} {}: {}", v.severity, v.file, v.line, v.rule, v.why);
    }
  }
  p += "\n\nДифф:\n";
  p += clipped(diff, kPromptDiffBytes);
  return p;
}

bool looksLikeReview(std::string_view text) {
  size_t open = text.find('{');
  size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open > close) {
    return false;
  }
  auto v = base::json::parse(text.substr(open, close - open + 1));
  if (!v || !v->is_object()) return false;
  auto it = v->find("summary");
  return it == v->end() || it->is_null() || it->is_string();
}

base::Result<ReviewerReply> askReviewer(const base::Context& ctx, std::string_view program,
                                        const std::string& folder, const std::string& prompt) {
  std::string bin = base::trim(program);
  if (bin.empty()) return base::fail(base::Error("no claude CLI on this machine"));
  std::vector<std::string> lines;
  auto res = runClaudeChat(ctx, bin, folder, prompt,
                           [&lines](const std::string& line) { lines.push_back(line); });
  // A cancelled review says so rather than blaming the model.
  if (ctx.done()) return base::fail(ctx.err());
  if (!res) return base::fail(res.error());
  std::string reply;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto v = base::json::parse(*it);
    if (!v || !v->is_object()) continue;
    auto type = v->find("type");
    if (type == v->end() || !type->is_string() || type->get<std::string>() != "result") continue;
    auto result = v->find("result");
    if (result != v->end() && result->is_string()) reply = base::trim(result->get<std::string>());
    break;
  }
  if (reply.empty()) return base::fail(base::Error("the model answered with nothing"));
  if (!looksLikeReview(reply)) {
    return base::fail(base::Error("the model answered with prose instead of a review"));
  }
  return ReviewerReply{std::move(reply), "claude subscription"};
}

}  // namespace runner::review
