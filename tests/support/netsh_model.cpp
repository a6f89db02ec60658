/*
 * Works out what one netsh run would do, as data: Plan copies the state, folds the matching
 * behaviours into a Run and lets Answer carry the command out on the copy. Nothing is waited for
 * or written here, so the caller has to act out the stall, flood, output and linger in the Run and
 * keep its state for the next call. SaveState and LoadState turn that state into text and back,
 * and SplitCommandLine makes the argument list Plan expects from a raw command line.
 */
#include "support/netsh_model.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace quor::netsh_model {
namespace {

constexpr char kOk[] = "Ok.\r\n\r\n";
constexpr char kNoMatch[] = "\r\nNo rules match the specified criteria.\r\n\r\n";
constexpr char kRuler[] =
    "----------------------------------------------------------------------\r\n";
constexpr char kServiceError[] =
    "\r\nAn error occurred while attempting to contact the Windows Defender Firewall service. "
    "Make sure that the service is running and try your request again.\r\n\r\n";

// Ignores case but compares whole texts: the loop stops at the shorter end, and the texts match if
// both ended there, so "allow" does not match "allowinbound". The casts matter because
// std::tolower is undefined for negative char values.
bool SameText(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return i == a.size() && b[i] == '\0';
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// "blockinbound" -> "BlockInbound", as netsh shows policies.
std::string Shown(const std::string& part) {
  static const char* const kWords[] = {"BlockInboundAlways", "BlockInbound",  "AllowInbound",
                                       "AllowOutbound",      "BlockOutbound", "NotConfigured"};
  for (const char* word : kWords) {
    if (SameText(part, word)) return word;
  }
  return part;
}

std::string Field(const char* label, const std::string& value) {
  std::string line = label;
  // Pads the label to 38 columns, so the ten characters of "Rule Name:" get 28 spaces. A label
  // longer than 38 would be cut.
  line.resize(38, ' ');
  return line + value + "\r\n";
}

// The value of `key=` among a rule's parameters, or `fallback`.
std::string ParameterValue(const Rule& rule, const char* key, const char* fallback) {
  // `key` must be given in lower case, because only the parameter's side is lowered. The first
  // match wins and its value keeps its case: "RemoteIP=LocalSubnet" gives "LocalSubnet" for the
  // key "remoteip".
  std::string prefix = std::string(key) + "=";
  for (const std::string& p : rule.parameters) {
    if (Lower(p.substr(0, prefix.size())) == prefix) return p.substr(prefix.size());
  }
  return fallback;
}

std::string PolicyOutput(const State& state) {
  std::string out;
  for (int i = 0; i < kProfileCount; ++i) {
    std::string policy = state.policy[i];
    std::size_t comma = policy.find(',');
    std::string shown = Shown(policy.substr(0, comma)) + "," + Shown(policy.substr(comma + 1));
    out += std::string("\r\n") + kProfileNames[i] + " Profile Settings: \r\n" + kRuler +
           Field("Firewall Policy", shown);
  }
  return out + kOk;
}

std::string RuleOutput(const Rule& rule) {
  std::string enabled = ParameterValue(rule, "enable", "yes");
  std::string dir = ParameterValue(rule, "dir", "out");
  std::string action = ParameterValue(rule, "action", "allow");
  std::string out = "\r\n" + Field("Rule Name:", rule.name) + kRuler +
                    Field("Enabled:", SameText(enabled, "yes") ? "Yes" : "No") +
                    Field("Direction:", SameText(dir, "in") ? "In" : "Out") +
                    Field("Profiles:", "Domain,Private,Public") + Field("Grouping:", "") +
                    Field("LocalIP:", ParameterValue(rule, "localip", "Any")) +
                    Field("RemoteIP:", ParameterValue(rule, "remoteip", "Any")) +
                    Field("Protocol:", ParameterValue(rule, "protocol", "Any"));
  std::string port = ParameterValue(rule, "remoteport", "");
  if (!port.empty()) out += Field("RemotePort:", port);
  std::string program = ParameterValue(rule, "program", "");
  if (!program.empty()) out += Field("Program:", program);
  return out + Field("Edge traversal:", "No") +
         Field("Action:", SameText(action, "block") ? "Block" : "Allow");
}

bool IsInboundPolicy(const std::string& part) {
  return SameText(part, "blockinbound") || SameText(part, "blockinboundalways") ||
         SameText(part, "allowinbound") || SameText(part, "notconfigured");
}

bool IsOutboundPolicy(const std::string& part) {
  return SameText(part, "allowoutbound") || SameText(part, "blockoutbound") ||
         SameText(part, "notconfigured");
}

// The command itself, on `state`; false leaves `state` alone.
bool Answer(const std::vector<std::string>& a, State* state, std::string* output) {
  // The bounds check makes a word past the end count as no match, so the tests below can name a
  // position without looking at the size first.
  auto is = [&](std::size_t i, const char* word) { return i < a.size() && SameText(a[i], word); };
  if (!is(0, "advfirewall")) return false;
  if (a.size() == 4 && is(1, "show") && is(2, "allprofiles") && is(3, "firewallpolicy")) {
    *output = PolicyOutput(*state);
    return true;
  }
  if (a.size() == 5 && is(1, "set") && is(2, "allprofiles") && is(3, "firewallpolicy")) {
    // Split at the first comma, so further text stays in the outbound part and fails the word
    // check: "blockinbound,allowoutbound,x" leaves "allowoutbound,x", which is refused before the
    // state is touched.
    std::size_t comma = a[4].find(',');
    if (comma == std::string::npos || !IsInboundPolicy(a[4].substr(0, comma)) ||
        !IsOutboundPolicy(a[4].substr(comma + 1))) {
      return false;
    }
    // Stored in lower case, the form of kAllowingPolicy and kBlockingPolicy, so that the state
    // compares equal to them however the command was typed.
    for (std::string& policy : state->policy) policy = Lower(a[4]);
    *output = kOk;
    return true;
  }
  if (a.size() < 5 || !is(1, "firewall") || !is(3, "rule") || Lower(a[4]).rfind("name=", 0) != 0) {
    return false;
  }
  std::string name = a[4].substr(5);
  std::vector<Rule>& rules = state->rules;
  if (a.size() == 5 && (is(2, "show") || is(2, "delete"))) {
    std::string shown;
    std::size_t matched = 0;
    // The index moves on only past a rule that was skipped or shown. After an erase the next rule
    // slides into place i: deleting A from A, B, A erases at 0, skips B, erases at 1 and counts 2.
    for (std::size_t i = 0; i < rules.size();) {
      if (!SameText(rules[i].name, name.c_str())) {
        ++i;
        continue;
      }
      ++matched;
      if (is(2, "show")) {
        shown += RuleOutput(rules[i++]);
      } else {
        rules.erase(rules.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    // The text is set although the result is false, so that Plan reports it in place of its own
    // "not found" message.
    if (matched == 0) {
      *output = kNoMatch;
      return false;
    }
    *output = is(2, "show") ? shown + kOk
                            : "\r\nDeleted " + std::to_string(matched) + " rule(s).\r\n" + kOk;
    return true;
  }
  if (is(2, "add") && !name.empty()) {
    // As netsh: another rule of the same name is simply one more rule.
    rules.push_back({name, std::vector<std::string>(a.begin() + 5, a.end())});
    *output = kOk;
    return true;
  }
  return false;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string joined;
  for (const std::string& a : args) joined += (joined.empty() ? "" : " ") + a;
  return joined;
}

// Keeps empty fields and returns at least one, which is why LoadState may read f[0].
std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

}  // namespace

Run Plan(const std::vector<std::string>& args, const State& state) {
  Run run;
  run.after = state;
  bool fail = false;
  bool fail_after = false;
  uint32_t code = 0;
  std::string joined = Joined(args);
  // Several behaviours may match one run. For the same kind the later one wins, and "fail" and
  // "fail-after" share `code`, so the last of either sets it.
  for (const Behaviour& b : state.behaviours) {
    if (b.match != "*" && joined.find(b.match) == std::string::npos) continue;
    if (b.kind == "stall") run.stall_ms = b.value;
    if (b.kind == "flood") run.flood_bytes = static_cast<std::size_t>(b.value);
    if (b.kind == "linger") run.linger_ms = b.value;
    if (b.kind == "fail" || b.kind == "fail-after") {
      (b.kind == "fail" ? fail : fail_after) = true;
      code = static_cast<uint32_t>(b.value);
    }
  }
  if (fail) {
    run.output = kServiceError;
    run.exit_code = code;
    return run;
  }
  if (Answer(args, &run.after, &run.output)) {
    run.exit_code = fail_after ? code : 0;
  } else {
    run.after = state;
    if (run.output.empty()) {
      run.output = "The following command was not found: " + joined + ".\r\n\r\n";
    }
    // A failed command exits with 1 even under "fail-after", whose code applies to commands that
    // succeed.
    run.exit_code = 1;
  }
  return run;
}

std::string FloodBytes(std::size_t count) {
  // 61 characters, since Z is left out. A repeat of 61 does not line up with power-of-two buffers:
  // 4096 % 61 is 9, so the byte at 4096 is '9', and a block lost or read twice shows.
  static const char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXY";
  std::string bytes(count, ' ');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = kAlphabet[i % (sizeof kAlphabet - 1)];
  return bytes;
}

// Nothing is escaped, so names, parameters and matches must hold no tab or line break if LoadState
// is to read the same state back.
std::string SaveState(const State& state) {
  std::string text;
  for (int i = 0; i < kProfileCount; ++i) {
    text += "policy\t" + Lower(kProfileNames[i]) + "\t" + state.policy[i] + "\n";
  }
  for (const Rule& rule : state.rules) {
    text += "rule\t" + rule.name;
    for (const std::string& p : rule.parameters) text += "\t" + p;
    text += "\n";
  }
  for (const Behaviour& b : state.behaviours) {
    text += "behave\t" + b.match + "\t" + b.kind + "\t" + std::to_string(b.value) + "\n";
  }
  return text;
}

// Starts from a default State, so a profile without a "policy" record keeps the allowing policy
// and an empty text loads as the defaults. On false, the records before the bad line are already
// in *state.
bool LoadState(const std::string& text, State* state) {
  *state = State{};
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> f = SplitTabs(line);
    if (f[0] == "policy" && f.size() == 3) {
      int profile = -1;
      for (int i = 0; i < kProfileCount; ++i) {
        if (SameText(f[1], kProfileNames[i])) profile = i;
      }
      if (profile < 0) return false;
      state->policy[profile] = f[2];
    } else if (f[0] == "rule" && f.size() >= 2) {
      state->rules.push_back({f[1], std::vector<std::string>(f.begin() + 2, f.end())});
    } else if (f[0] == "behave" && f.size() == 4) {
      state->behaviours.push_back({f[1], f[2], std::strtoull(f[3].c_str(), nullptr, 10)});
    } else {
      return false;
    }
  }
  return true;
}

std::vector<std::string> SplitCommandLine(const std::string& line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  // The program name: up to the next quote when quoted, else to the next blank; no escapes.
  if (i < line.size() && line[i] == '"') {
    i = line.find('"', 1);
    i = i == std::string::npos ? line.size() : i + 1;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
  }
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      // Backslashes are special only before a quote, so they are counted first. An even run is
      // halved and the quote opens or closes quoting; an odd run is halved and the quote is
      // literal: three backslashes and a quote give one backslash and a quote.
      std::size_t slashes = 0;
      for (; i < line.size() && line[i] == '\\'; ++i) ++slashes;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes is a literal quote
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(arg);
  }
}

}  // namespace quor::netsh_model
