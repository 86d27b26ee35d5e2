/*
 * Exercises writing, reading and setting aside on real files, each test in its own fresh folder
 * that the fixture removes afterwards. Written content is checked through a separate stream
 * reader, so those checks do not depend on ReadWholeFile. Counting the folder's entries reveals a
 * temporary file left behind.
 */
#include "tools/base/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;
using Step = WriteFileError::Step;

class WriteFileAtomicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so the string must be writable and is
    // the folder's name only after the call.
    std::string pattern = testing::TempDir() + "write_file_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  size_t Entries() const {
    return static_cast<size_t>(
        std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

TEST_F(WriteFileAtomicTest, WritesANewFileWithItsMode) {
  const std::string path = Path("new.json");
  // The umask belongs to the whole process, so it is set to a known value and put back. 022
  // removes no bit from 0640, which lets the test expect exactly that mode.
  const ::mode_t old_mask = ::umask(022);
  WriteFileOptions options;
  options.mode = 0640;
  ASSERT_TRUE(WriteFileAtomic(path, std::string_view("a\0b", 3), options));
  ::umask(old_mask);
  EXPECT_EQ(Read(path), std::string("a\0b", 3));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(), 1u);  // the temporary file was renamed, not left beside it
}

TEST_F(WriteFileAtomicTest, ReplacesAnOldFileWholeThroughTheNamedTemporary) {
  const std::string path = Path("state");
  // The old content is longer than the new, so an overwrite in place would leave a visible tail.
  std::ofstream(path) << "a much longer old content";
  // Without truncation, "new" written over this text would read "newle temporary".
  std::ofstream(Path("own.tmp")) << "stale temporary";
  WriteFileOptions options;
  options.temp = Path("own.tmp");
  ASSERT_TRUE(WriteFileAtomic(path, "new", options));
  EXPECT_EQ(Read(path), "new");
  EXPECT_FALSE(fs::exists(Path("own.tmp")));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // This call uses the default temporary name. With no bytes the write loop never runs, yet the
  // target must still be replaced by an empty file.
  ASSERT_TRUE(WriteFileAtomic(path, ""));
  EXPECT_EQ(Read(path), "");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(WriteFileAtomicTest, EachFailedStepLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to this plain function pointer.
    void (*prepare)(const fs::path& dir);
    Step step;
    const char* file;  // the file the error names
    int err;
  };
  const Case cases[] = {
      {"temporary is a folder", [](const fs::path& d) { fs::create_directory(d / "t.tmp"); },
       Step::kCreate, "t.tmp", EISDIR},
      {"temporary is a link",
       [](const fs::path& d) { fs::create_symlink(d / "elsewhere", d / "t.tmp"); }, Step::kCreate,
       "t.tmp", ELOOP},
      {"no folder", [](const fs::path& d) { fs::remove(d / "t"); }, Step::kCreate, "none/t.tmp",
       ENOENT},
      {"target is a folder with files",
       [](const fs::path& d) {
         fs::remove(d / "t");
         fs::create_directories(d / "t" / "inside");
       },
       Step::kRename, "t", EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty folder holding only t with "old", so one row's preparation
    // cannot affect the next.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    std::ofstream(dir_ / "t") << "old";
    c.prepare(dir_);
    // The "none/" prefix marks the row whose target lies in a folder that does not exist.
    const bool no_folder = std::string_view(c.file).starts_with("none/");
    const std::string target = no_folder ? Path("none/t") : Path("t");
    const auto got = WriteFileAtomic(target, "new");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().step, c.step);
    EXPECT_EQ(got.error().file, Path(c.file));
    EXPECT_EQ(got.error().err, c.err);
    // Two of the rows remove the regular file while preparing, so there is no old content to
    // compare.
    if (fs::is_regular_file(dir_ / "t")) {
      EXPECT_EQ(Read(Path("t")), "old");
    }
    // The link points to a missing name, which an open that followed it would have created.
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));  // the link was not followed
    // In the first two rows the preparation itself put something at t.tmp; here the name was the
    // writer's own and must be gone.
    if (c.step == Step::kRename) {
      EXPECT_FALSE(fs::exists(Path("t.tmp")));
    }
  }
}

TEST_F(WriteFileAtomicTest, AShortWriteIsAFailureAndRemovesTheTemporary) {
  const std::string path = Path("big");
  std::ofstream(path) << "old";
  // A file size limit makes the second write fail once four bytes are in.
  struct rlimit old_limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  // Passing the size limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // write fails with EFBIG instead.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again. Of the ten bytes four go in, and
  // the attempt to write the other six fails.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto got = WriteFileAtomic(path, "0123456789");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  // Limit and handler are restored before the assertions on the result, since a failed ASSERT
  // would return and leave them in force.
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().step, Step::kWrite);
  EXPECT_EQ(got.error().file, path + ".tmp");
  EXPECT_EQ(got.error().err, EFBIG);
  EXPECT_EQ(Read(path), "old");
  EXPECT_EQ(Entries(), 1u);
}

// Each damaged copy is kept: the second does not replace the first.
TEST_F(WriteFileAtomicTest, KeepAsideNumbersEachCopy) {
  const std::string file = Path("state");
  // KeepAside moves the file away, so each round has to write it anew.
  for (const char* text : {"first", "second", "third"}) {
    ASSERT_TRUE(WriteFileAtomic(file, text));
    ASSERT_TRUE(KeepAside(file));
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(Read(file + ".bad"), "first");
  EXPECT_EQ(Read(file + ".bad.1"), "second");
  EXPECT_EQ(Read(file + ".bad.2"), "third");
  // Linking a missing file gives ENOENT, which is returned without trying further names.
  auto missing = KeepAside(Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
}

TEST_F(WriteFileAtomicTest, ReadWholeFileReadsEveryByteOrSaysWhereItStopped) {
  std::string large(200'000, 'x');
  // 200000 bytes exceed three full 65536-byte buffers (196608), so at least four reads are needed.
  // The varied bytes at a stride of 997 help to expose lost or swapped blocks.
  for (size_t i = 0; i < large.size(); i += 997) large[i] = static_cast<char>(i);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", std::string()},
      {"nul and high bytes", std::string("a\0b\xff\n", 5)},
      {"larger than one read", large},
  };
  for (const Case& c : cases) {
    const std::string path = Path("read");
    ASSERT_TRUE(WriteFileAtomic(path, c.bytes));
    const auto read = ReadWholeFile(path);
    ASSERT_TRUE(read) << c.name;
    EXPECT_EQ(*read, c.bytes) << c.name;
  }
  const auto missing = ReadWholeFile(Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, ReadFileError::Step::kOpen);
  EXPECT_EQ(missing.error().err, ENOENT);
  // A folder can be opened read-only; it is the first read that fails, which reaches the kRead
  // step.
  const auto folder = ReadWholeFile(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().step, ReadFileError::Step::kRead);
  EXPECT_EQ(folder.error().err, EISDIR);
}

}  // namespace
}  // namespace base
