#include "protocol/worker_result.h"

#include "common/event_line.h"

namespace quor {

std::string FormatWorkerResult(const WorkerResult& result) {
  EventLine line("worker-result");
  if (result.status >= 0) {
    line.Text("status", std::string(1, static_cast<char>(result.status)));
  } else {
    line.Text("status", "none");
  }
  line.Number("attempts", result.attempts);
  if (!result.core.empty()) line.Text("core", result.core);
  return "QUOR " + line.body() + "\n";
}

bool TakeWorkerResult(std::string_view errors, std::string* status, std::string* attempts,
                      std::string* core, std::string_view* rest) {
  *rest = errors;
  std::string_view text = errors;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::size_t start = text.rfind('\n');
  start = start == std::string_view::npos ? 0 : start + 1;
  std::string_view last = text.substr(start);
  constexpr std::size_t kPrefixBytes = sizeof kWorkerResultPrefix - 1;
  if (last.substr(0, kPrefixBytes) != kWorkerResultPrefix) return false;
  ParsedEvent parsed;
  if (!ParseEventBody(last.substr(5), &parsed) || parsed.event != "worker-result") return false;
  const std::string* s = parsed.Find("status");
  const std::string* a = parsed.Find("attempts");
  if (s == nullptr || a == nullptr) return false;
  const std::string* c = parsed.Find("core");
  *status = *s;
  *attempts = *a;
  *core = c != nullptr ? *c : std::string();
  *rest = errors.substr(0, start);
  return true;
}

}  // namespace quor
