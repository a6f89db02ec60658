/*
 * Turns raw child output into bounded log lines, holding an unfinished line between Feed calls
 * until a newline or Finish, and splits action data into fields.
 */
#include "setup/setup_lines.h"

namespace quor::setup {

void LineSplitter::Emit(std::vector<std::string>* lines) {
  if (!pending_.empty()) lines->push_back(pending_);
  pending_.clear();
  cut_ = false;
}

void LineSplitter::Feed(const char* bytes, std::size_t count, std::vector<std::string>* lines) {
  for (std::size_t i = 0; i < count; ++i) {
    char c = bytes[i];
    if (c == '\n') {
      Emit(lines);
    } else if (c == '\r' || cut_) {
      // A carriage return is dropped anywhere, so "a\rb" becomes "ab".
      continue;
    } else if (pending_.size() == kMaxLine) {
      cut_ = true;
    } else {
      // Where char is signed, bytes from 0x80 up are negative and fail the first test.
      pending_.push_back(c >= 0x20 && c < 0x7F ? c : '?');
    }
  }
}

void LineSplitter::Finish(std::vector<std::string>* lines) {
  Emit(lines);
}

bool SplitActionData(const std::u16string& data, std::size_t count,
                     std::vector<std::u16string>* fields) {
  fields->clear();
  std::size_t start = 0;
  for (;;) {
    std::size_t bar = data.find(u'|', start);
    fields->push_back(data.substr(start, bar == std::u16string::npos ? bar : bar - start));
    if (bar == std::u16string::npos) break;
    start = bar + 1;
  }
  // Empty fields count: "a|b|c|" gives four, the last empty.
  return fields->size() == count;
}

}  // namespace quor::setup
