// The package's custom actions pass a worker mode's output into the installer's log line by line,
// whatever pieces the pipe delivers it in, and read their folders from one action-data string.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/setup_lines.h"

namespace quor::setup {
namespace {

std::vector<std::string> Split(const std::string& output, std::size_t piece) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < output.size(); at += piece) {
    splitter.Feed(output.data() + at, std::min(piece, output.size() - at), &lines);
  }
  splitter.Finish(&lines);
  return lines;
}

TEST(SetupLinesTest, EveryLineOnceWhateverThePieces) {
  struct Row {
    const char* name;
    std::string output;
    std::vector<std::string> lines;
  };
  const std::string long_line(LineSplitter::kMaxLine + 10, 'x');
  const Row rows[] = {
      {"CR LF and a last line without one",
       "QUOR worker: a\r\nb\r\n\r\nlast",
       {"QUOR worker: a", "b", "last"}},
      {"bytes outside printable ASCII", std::string("a\tb\x1b[2Jc\xff\n"), {"a?b?[2Jc?"}},
      {"an over-long line is cut, the next one kept",
       long_line + "\nnext\n",
       {std::string(LineSplitter::kMaxLine, 'x'), "next"}},
      {"nothing", "", {}},
  };
  for (const Row& row : rows) {
    for (std::size_t piece : {1u, 3u, 4096u}) {
      SCOPED_TRACE(std::string(row.name) + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(Split(row.output, piece), row.lines);
    }
  }
}

TEST(SetupLinesTest, ActionDataHasExactlyTheFieldsAsked) {
  std::vector<std::u16string> fields;
  ASSERT_TRUE(SplitActionData(u"C:\\bin\\|C:\\QUOR\\|C:\\P\\|", 4, &fields));
  EXPECT_EQ(fields, (std::vector<std::u16string>{u"C:\\bin\\", u"C:\\QUOR\\", u"C:\\P\\", u""}));
  EXPECT_FALSE(SplitActionData(u"C:\\bin\\|C:\\QUOR\\|C:\\P\\", 4, &fields));
  EXPECT_FALSE(SplitActionData(u"a|b|c|d|e", 4, &fields));
}

}  // namespace
}  // namespace quor::setup
