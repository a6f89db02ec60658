// The two outputs: plain text for people (one line per check, details indented, a summary
// line) and JSON for support bundles, with the field names docs/doctor.md documents.
#include <cstdio>
#include <string>

#include "common/event_line.h"
#include "doctor/doctor.h"

namespace quor::doctor {
namespace {

// Turns a finished Report into three strings: plain text, a JSON object, and a support bundle that
// wraps that object. FormatText and FormatJson both walk the checks in order and take their totals
// from CountVerdicts; FormatJson also stores the result of ExitCodeFor, so totals and exit code
// come from the same list. The JSON is put together by hand, and each text taken from the report
// passes through JsonString for escaping. FormatBundle embeds the result of FormatJson and adds
// its own, separately limited events array. No state is kept between calls.
struct Counts {
  int ok = 0, warn = 0, fail = 0, cannot_check = 0;
};

// The switch has no default, so a new verdict would be missing from the totals until it gets a
// case here.
Counts CountVerdicts(const std::vector<CheckResult>& checks) {
  Counts counts;
  for (const CheckResult& check : checks) {
    switch (check.verdict) {
      case Verdict::Ok:
        ++counts.ok;
        break;
      case Verdict::Warn:
        ++counts.warn;
        break;
      case Verdict::Fail:
        ++counts.fail;
        break;
      case Verdict::CannotCheck:
        ++counts.cannot_check;
        break;
    }
  }
  return counts;
}

// The length of the well-formed UTF-8 sequence at `i` (no overlong form, no surrogate, at most
// U+10FFFF), or 0.
std::size_t Utf8SequenceAt(const std::string& text, std::size_t i) {
  // Plain char may be signed; without the cast a byte such as 0xC3 could compare as negative and
  // miss every range below.
  const auto byte = [&text](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, and 0x80 to 0xBF are continuation
  // bytes, so as leads they all give 0, like anything above 0xF4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // After 0xE0 a second byte below 0xA0 would be an overlong form; after 0xED one above 0x9F
    // would encode a surrogate.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    // The same for four bytes: below 0x90 after 0xF0 is overlong, and above 0x8F after 0xF4 lies
    // beyond U+10FFFF.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The length test must come first, since it keeps the later reads inside the text. A final 0xE2
  // 0x82 has 2 bytes left where 3 are needed and gives 0.
  if (text.size() - i < length || byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

// Texts come from the system (paths, names, the core's version text) and need not be UTF-8: a
// byte that is not part of a well-formed sequence becomes U+FFFD, so the output stays JSON.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::size_t length = Utf8SequenceAt(text, i);
      if (length == 0) {
        // Just this one byte is replaced and the scan resumes at the next: a cut-off 0xE2 0x82 at
        // the end gives two replacements, while 0xE2 before "A" gives one and keeps the "A".
        out += "\\ufffd";
      } else {
        out.append(text, i, length);
        // The loop's own increment takes the last step, so a three-byte sequence adds 2 here.
        i += length - 1;
      }
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// An absent value becomes a bare null, which readers can tell from an empty text, written as two
// quotes.
std::string JsonStringOrNull(const std::optional<std::string>& text) {
  return text ? JsonString(*text) : std::string("null");
}

// One trail line as {"time":..,"event":..,"fields":{..}}; a line that is not an event (torn,
// say) as {"unparsed":..}.
std::string EventJson(const std::string& line) {
  ParsedEvent event;
  // A rejected line is kept whole as text, so the array still has one element per line.
  if (!ParseEventLine(line, &event)) return "{\"unparsed\":" + JsonString(line) + "}";
  std::string out = "{\"time\":" + JsonString(event.time) +
                    ",\"event\":" + JsonString(event.event) + ",\"fields\":{";
  // Fields keep their parsed order, and a name that occurs twice is written twice, as nothing here
  // merges them.
  for (std::size_t i = 0; i < event.fields.size(); ++i) {
    if (i > 0) out += ",";
    out += JsonString(event.fields[i].first) + ":" + JsonString(event.fields[i].second);
  }
  return out + "}}";
}

// The last `count` of the lines, as a JSON array.
std::string EventsJson(const std::vector<std::string>& lines, std::size_t count) {
  // The comparison keeps the unsigned subtraction from wrapping round. With a count of 4, 10 lines
  // start at index 6 and 3 lines start at 0.
  std::size_t first = lines.size() > count ? lines.size() - count : 0;
  std::string out = "[";
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += ",";
    out += EventJson(lines[i]);
  }
  return out + "]";
}

}  // namespace

// CannotCheck is not a finding: a list of Ok and CannotCheck results, or an empty one, returns
// kExitAllOk.
int ExitCodeFor(const std::vector<CheckResult>& checks) {
  for (const CheckResult& check : checks) {
    if (check.verdict == Verdict::Warn || check.verdict == Verdict::Fail) return kExitFindings;
  }
  return kExitAllOk;
}

// Texts from outside (a worker's error, a path, the core's version text) may hold line breaks
// and other controls: escaped as the trail file has them, none can start a line of its own.
std::string FormatText(const Report& report) {
  const ReportHeader& about = report.header;
  const std::vector<CheckResult>& checks = report.checks;
  std::string out = "quor-doctor " + about.tool_version + " at " + about.generated_at + " on " +
                    EscapeControls(about.os.value_or("an unknown version of Windows")) +
                    "; worker: " + EscapeControls(about.worker.value_or("not identified")) + "\n";
  for (const CheckResult& check : checks) {
    std::string verdict = VerdictName(check.verdict);
    verdict.resize(13, ' ');
    out += verdict + check.id + ": " + EscapeControls(check.reason) + "\n";
    if (!check.fix.empty()) out += "    fix: " + EscapeControls(check.fix) + "\n";
    for (const std::string& line : check.details) out += "    " + EscapeControls(line) + "\n";
  }
  Counts n = CountVerdicts(checks);
  out += "summary: " + std::to_string(checks.size()) + " checks: " + std::to_string(n.ok) +
         " OK, " + std::to_string(n.warn) + " WARN, " + std::to_string(n.fail) + " FAIL, " +
         std::to_string(n.cannot_check) + " CANNOT CHECK\n";
  return out;
}

// The result must end with exactly one line feed after the closing brace, because FormatBundle
// removes the last character before embedding it.
std::string FormatJson(const Report& report) {
  const ReportHeader& about = report.header;
  const std::vector<CheckResult>& checks = report.checks;
  std::string out =
      "{\"tool\":\"quor-doctor\",\"format\":1,\"tool_version\":" + JsonString(about.tool_version) +
      ",\"generated_at\":" + JsonString(about.generated_at) +
      ",\"os\":" + JsonStringOrNull(about.os) + ",\"worker\":" + JsonStringOrNull(about.worker) +
      ",\"checks\":[";
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const CheckResult& check = checks[i];
    if (i > 0) out += ",";
    out += "{\"id\":" + JsonString(check.id) +
           ",\"verdict\":" + JsonString(VerdictName(check.verdict)) +
           ",\"reason\":" + JsonString(check.reason) + ",\"fix\":" + JsonString(check.fix) +
           ",\"details\":[";
    for (std::size_t j = 0; j < check.details.size(); ++j) {
      if (j > 0) out += ",";
      out += JsonString(check.details[j]);
    }
    out += "]}";
  }
  Counts n = CountVerdicts(checks);
  out += "],\"summary\":{\"ok\":" + std::to_string(n.ok) + ",\"warn\":" + std::to_string(n.warn) +
         ",\"fail\":" + std::to_string(n.fail) +
         ",\"cannot_check\":" + std::to_string(n.cannot_check) +
         "},\"exit_code\":" + std::to_string(ExitCodeFor(checks)) +
         ",\"events\":" + EventsJson(report.event_lines, kEventsShown) + "}\n";
  return out;
}

std::string FormatBundle(const Report& report) {
  const ReportHeader& about = report.header;
  std::string report_json = FormatJson(report);
  report_json.pop_back();  // its line feed
  // Both events arrays are taken from the end of the same list, so the shorter one repeats the
  // tail of the longer.
  return "{\"tool\":\"quor-doctor\",\"bundle\":1,\"versions\":{\"tool\":" +
         JsonString(about.tool_version) + ",\"worker\":" + JsonStringOrNull(about.worker) +
         ",\"os\":" + JsonStringOrNull(about.os) + "},\"report\":" + report_json +
         ",\"events\":" + EventsJson(report.event_lines, kEventsBundled) + "}\n";
}

}  // namespace quor::doctor
