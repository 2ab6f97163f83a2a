#include "platform/line_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string Line(const std::string& text) { return text + "\n"; }

platform::LineLog::CountLine Count(const std::string& text) {
  return [text](unsigned n) { return text + " (" + std::to_string(n) + " more times)\n"; };
}

// Past its size the file goes aside before the next line. While that second's name is
// taken, one log grows on (the service's) and the other numbers the name (the peers');
// a limit of 0 never renames.
TEST(LineLog, RenamesAsideAsItsOptionsSay) {
  struct Case {
    const char* name;
    uint64_t sizeLimit;
    bool numberSameSecond;
  };
  for (const Case& c : {Case{"grows on", 10, false}, Case{"numbers", 10, true},
                        Case{"never", 0, true}}) {
    SCOPED_TRACE(c.name);
    support::TempDir dir;
    const std::string path = dir.Sub("x.log");
    platform::LineLog log;
    platform::LineLogOptions o;
    o.sizeLimit = c.sizeLimit;
    o.numberSameSecond = c.numberSameSecond;
    o.repeatWindowMs = 0;
    log.SetOptions(o);
    ASSERT_TRUE(log.Open(path));
    for (const char* l : {"line A, long enough", "line B, long enough", "line C, long enough"})
      EXPECT_EQ(log.Write(l, Line(l), Count(l)), Line(l));
    log.Close();

    std::set<std::string> names = Names(dir.path());
    size_t rotated = 0, numbered = 0;
    for (const std::string& n : names) {
      if (!platform::LineLog::IsRotatedName(n, "x.log")) continue;
      ++rotated;
      numbered += n.size() == std::string("x.log.").size() + 17;
    }
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    if (c.sizeLimit == 0) {
      EXPECT_EQ(names.size(), 1u);
      EXPECT_EQ(text.str(), Line("line A, long enough") + Line("line B, long enough") +
                                Line("line C, long enough"));
    } else if (c.numberSameSecond) {
      // A and B each went aside (within a second or two of each other).
      EXPECT_EQ(rotated, 2u);
      EXPECT_EQ(text.str(), Line("line C, long enough"));
    } else {
      EXPECT_GE(rotated, 1u);
      EXPECT_EQ(numbered, 0u);
    }
  }
}

TEST(LineLog, NamesThatOnlyLookRotatedAreNot) {
  for (const char* yes : {"x.log.20260101120000", "x.log.20260101120000-07"})
    EXPECT_TRUE(platform::LineLog::IsRotatedName(yes, "x.log")) << yes;
  for (const char* no : {"x.log", "x.log.2026010112000", "x.log.20260101120000-7",
                         "x.log.20260101120000.1", "y.log.20260101120000", "x.log.old"})
    EXPECT_FALSE(platform::LineLog::IsRotatedName(no, "x.log")) << no;
}

// Lines go nowhere before Open and after Close; a repeat is counted, the count written
// at the close.
TEST(LineLog, WritesOnlyWhileOpenAndCountsRepeats) {
  support::TempDir dir;
  platform::LineLog log;
  EXPECT_EQ(log.Write("a", Line("a"), Count("a")), "");
  ASSERT_TRUE(log.Open(dir.Sub("x.log")));
  platform::LineLogOptions o;
  o.repeatWindowMs = 60000;
  log.SetOptions(o);
  EXPECT_EQ(log.Write("a", Line("a"), Count("a")), Line("a"));
  EXPECT_EQ(log.Write("a", Line("a"), Count("a")), "");
  EXPECT_EQ(log.Write("a", Line("a"), Count("a")), "");
  log.Close();
  EXPECT_EQ(log.Write("b", Line("b"), Count("b")), "");
  EXPECT_EQ(dir.Read("x.log"), "a\na (2 more times)\n");
  EXPECT_FALSE(log.Open(dir.Sub("missing/x.log")));
  EXPECT_FALSE(log.IsOpen());
}

// With an echo, lines reach it while the file cannot be opened, counted as ever, and the
// file is tried again at each line.
TEST(LineLog, AnEchoTakesTheLinesWhileTheFileCannotBeOpened) {
  support::TempDir dir;
  std::FILE* echo = std::tmpfile();
  ASSERT_NE(echo, nullptr);
  platform::LineLog log;
  platform::LineLogOptions o;
  o.repeatWindowMs = 60000;
  o.echo = echo;
  EXPECT_FALSE(log.Open(dir.Sub("later/x.log"), o));
  EXPECT_TRUE(log.IsOpen());
  log.Write("a", Line("a"), Count("a"));
  log.Write("a", Line("a"), Count("a"));
  fs::create_directory(dir.Sub("later"));
  EXPECT_EQ(log.Write("b", Line("b"), Count("b")), Line("b"));
  log.Close();
  EXPECT_EQ(dir.Read("later/x.log"), "b\na (1 more times)\n");
  std::rewind(echo);
  char text[64] = {};
  const size_t n = std::fread(text, 1, sizeof text - 1, echo);
  std::fclose(echo);
  EXPECT_EQ(std::string(text, n), "a\nb\na (1 more times)\n");
}

}  // namespace
