/*
 * Checks the log file appender against real files: their names, the byte order mark and header of
 * a new file, rolling by size, and what happens when a file cannot be opened or is already in use.
 * Each test gets its own temporary directory, which is removed afterwards. Log writes records with
 * one fixed time, so a TxtFormatter line is 30 bytes of prefix, the text and a newline, and file
 * sizes can be worked out by hand.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tools/plog/test_util.h"

namespace plog {
namespace {

namespace fs = std::filesystem;

class FileAppender : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/plog_file_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A missing file reads as an empty string. Several tests call this while the appender is still
  // open, so they rely on a line having reached the file when Write returns.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void Log(IAppender& a, const std::string& text) {
    test::TimedRecord r(kInfo, util::Time{1741064767, 1000});
    r << text;
    a.Write(r);
  }

  fs::path dir_;
};

TEST_F(FileAppender, FileNames) {
  LogFileAppender<TxtFormatter> withExt((dir_ / "app.log").string());
  EXPECT_EQ(withExt.FileName(0), (dir_ / "app.log").string());
  EXPECT_EQ(withExt.FileName(1), (dir_ / "app.1.log").string());
  EXPECT_EQ(withExt.FileName(2), (dir_ / "app.2.log").string());
  LogFileAppender<TxtFormatter> noExt((dir_ / "app").string());
  EXPECT_EQ(noExt.FileName(0), (dir_ / "app").string());
  EXPECT_EQ(noExt.FileName(1), (dir_ / "app.1").string());
  EXPECT_EQ(noExt.FileName(2), (dir_ / "app.2").string());
  // The only dot is in the directory name, so the file has no extension and the number goes at the
  // end.
  LogFileAppender<TxtFormatter> dotInDir("/var/x.d/app");
  EXPECT_EQ(dotInDir.FileName(1), "/var/x.d/app.1");
}

TEST_F(FileAppender, NewFileStartsWithByteOrderMarkAndHeader) {
  {
    // The scope closes the first appender before another opens the same file; a second writer
    // would be refused while the first is open.
    LogFileAppender<CsvLineFormatter> a((dir_ / "app.csv").string());
    Log(a, "say \"hi\"");
  }
  const std::string tid = std::to_string(util::ThreadId());
  EXPECT_EQ(Read(dir_ / "app.csv"),
            "\xEF\xBB\xBF"
            "Date;Time;Severity;TID;This;Function;Message\n"
            "2025/03/04;05:06:07.001;INFO;" +
                tid + ";0;@0;\"say \"\"hi\"\"\"\n");

  // An existing file is appended to, without a second mark or header.
  {
    LogFileAppender<TxtFormatter> a((dir_ / "app.csv").string());
    Log(a, "more");
  }
  const std::string text = Read(dir_ / "app.csv");
  EXPECT_EQ(text.substr(text.size() - 35), "2025-03-04 05:06:07.001 INFO  more\n");
  // The search starts at 1 to skip the mark at the start of the file.
  EXPECT_EQ(text.find("\xEF\xBB\xBF", 1), std::string::npos);
}

// The size is tested before a write, so a file can pass the limit by its last line: 38 bytes lets
// l1-2 in, which makes 73. Each file therefore holds two lines here.
TEST_F(FileAppender, RollsThroughTheNumberOfFiles) {
  const std::string line = "2025-03-04 05:06:07.001 INFO  ";
  // Each line is 35 bytes; a file over 40 bytes is rolled before the next write.
  LogFileAppender<TxtFormatter> a((dir_ / "app.log").string(), 40, 3);
  Log(a, "l1-1");  // 3 + 35 bytes
  EXPECT_EQ(Read(dir_ / "app.log"), "\xEF\xBB\xBF" + line + "l1-1\n");
  Log(a, "l1-2");  // 38 is not over 40: same file
  EXPECT_FALSE(fs::exists(dir_ / "app.1.log"));
  Log(a, "l2-1");  // 73 > 40: roll first
  EXPECT_EQ(Read(dir_ / "app.1.log"), "\xEF\xBB\xBF" + line + "l1-1\n" + line + "l1-2\n");
  EXPECT_EQ(Read(dir_ / "app.log"), "\xEF\xBB\xBF" + line + "l2-1\n");
  Log(a, "l2-2");
  // Second roll: app.log is at 73 bytes again, so l1 moves on to app.2.log and l2 to app.1.log.
  Log(a, "l3-1");
  Log(a, "l3-2");
  Log(a, "l4-1");  // deletes the oldest (l1), app.1 -> app.2, app -> app.1
  EXPECT_EQ(Read(dir_ / "app.2.log"), "\xEF\xBB\xBF" + line + "l2-1\n" + line + "l2-2\n");
  EXPECT_EQ(Read(dir_ / "app.1.log"), "\xEF\xBB\xBF" + line + "l3-1\n" + line + "l3-2\n");
  EXPECT_EQ(Read(dir_ / "app.log"), "\xEF\xBB\xBF" + line + "l4-1\n");
  // The count of 3 includes app.log itself, so the highest number is 2.
  EXPECT_FALSE(fs::exists(dir_ / "app.3.log"));
}

TEST_F(FileAppender, NoRollWithoutANumberOfFiles) {
  LogFileAppender<TxtFormatter> a((dir_ / "app.log").string(), 10, 0);
  for (int i = 0; i < 5; ++i) Log(a, "x");
  EXPECT_FALSE(fs::exists(dir_ / "app.1.log"));
  // 3 bytes of mark and five lines of 30 + 1 + 1 bytes make 163, far over the limit of 10, yet a
  // count of 0 keeps everything in one file.
  EXPECT_EQ(Read(dir_ / "app.log").size(), 3u + 5 * 32);
}

TEST_F(FileAppender, FileThatCannotBeOpenedStaysSilent) {
  LogFileAppender<TxtFormatter> a((dir_ / "missing" / "app.log").string(), 10, 3);
  for (int i = 0; i < 3; ++i) Log(a, "lost");
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileAppender, SecondWriterOnTheSameFileIsRefused) {
  LogFileAppender<TxtFormatter> first((dir_ / "app.log").string());
  LogFileAppender<TxtFormatter> second((dir_ / "app.log").string());
  Log(first, "one");
  Log(second, "two");
  const std::string text = Read(dir_ / "app.log");
  EXPECT_NE(text.find("one"), std::string::npos);
  EXPECT_EQ(text.find("two"), std::string::npos);
}

}  // namespace
}  // namespace plog
