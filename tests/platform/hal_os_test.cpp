// Memory, formatting, files, directories and system information of the
// platform layer.

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/capture_stdout.h"
#include "zr_hal.h"

using zr_test::CaptureStdout;

namespace {

// A fresh directory under /tmp, removed with its contents at the end.
class HalFiles : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX in tmpl in place and creates the directory; an assertion failure
  // here ends the test before its body runs.
  void SetUp() override {
    char tmpl[] = "/tmp/zr_hal_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Removes the whole tree through the shell; the single quotes keep the path a single argument.
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Binary mode writes exactly the bytes of content; an assertion failure returns from this helper
  // only, not from the calling test.
  void WriteFile(const std::string& name, const std::string& content) {
    FILE* f = fopen(Path(name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(content.data(), 1, content.size(), f);
    fclose(f);
  }
  std::string dir_;
};

TEST(HalMemory, MallocIsZeroFilledAndFreeIgnoresNull) {
  auto* p = static_cast<unsigned char*>(HAL_Malloc(4096));
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(std::all_of(p, p + 4096, [](unsigned char c) { return c == 0; }));
  // Only the last byte of the old 4096-byte block is checked to survive the reallocation.
  p = static_cast<unsigned char*>(HAL_Realloc(p, 8192));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[4095], 0);  // the old bytes survive
  HAL_Free(p);
  HAL_Free(nullptr);
}

// The return is the length of the full result "abc-1234", which is 8; buf holds five characters
// and the terminator, so it ends up as "abc-1".
TEST(HalMemory, SnprintfReportsTheFullLengthWhenTruncating) {
  char buf[6];
  EXPECT_EQ(HAL_Snprintf(buf, sizeof buf, "%s-%d", "abc", 1234), 8);
  EXPECT_STREQ(buf, "abc-1");
}

TEST(HalMemory, PrintfWritesAndFlushesStandardOutput) {
  CaptureStdout out;
  // The count is 12: three for "[I]", one space, five for "value", then "=", "7" and the newline.
  EXPECT_EQ(HAL_Printf("[I] value=%d\n", 7), 12);
  EXPECT_EQ(out.Take(), "[I] value=7\n");
}

// A null or empty path or mode is refused before any open, with an error line; a real fopen
// failure is logged as a warning carrying the path, mode and errno.
TEST_F(HalFiles, OpenRejectsBadArgumentsAndReportsOpenFailure) {
  struct Case {
    const char* path;
    const char* mode;
    std::string line;
  };
  // The parent directory "missing" does not exist, so fopen fails with ENOENT.
  std::string missing = Path("missing/file");
  const Case cases[] = {
      {nullptr, "r", "[E] invalid filename\n"},
      {"", "r", "[E] invalid filename\n"},
      {missing.c_str(), nullptr, "[E] invalid mode\n"},
      {missing.c_str(), "", "[E] invalid mode\n"},
      {missing.c_str(), "r", "[W] fopen failed|file_name:" + missing + "|mode:r|errno:" + std::to_string(ENOENT) + "\n"},
  };
  for (const Case& c : cases) {
    CaptureStdout out;
    EXPECT_EQ(HAL_FileOpen(c.path, c.mode), nullptr);
    EXPECT_EQ(out.Take(), c.line);
  }
}

TEST_F(HalFiles, WriteReadSeekAndSizeRoundTrip) {
  void* f = HAL_FileOpen(Path("data").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  // Five items of two bytes each write 10 bytes; the return counts items, not bytes.
  EXPECT_EQ(HAL_FileWrite("0123456789", 2, 5, f), 5u);
  EXPECT_EQ(HAL_FileFlush(f), 0);

  // Seeking: 0 from the start, 1 from the current position, 2 from the end,
  // and any other value from the start.
  EXPECT_EQ(HAL_FileSeek(f, 3, 0), 0);
  EXPECT_EQ(HAL_FileTell(f), 3);
  EXPECT_EQ(HAL_FileSeek(f, 2, 1), 0);
  EXPECT_EQ(HAL_FileTell(f), 5);
  EXPECT_EQ(HAL_FileSeek(f, -4, 2), 0);
  EXPECT_EQ(HAL_FileTell(f), 6);
  // Whence 7 falls back to the start, so the position is 1.
  EXPECT_EQ(HAL_FileSeek(f, 1, 7), 0);
  EXPECT_EQ(HAL_FileTell(f), 1);

  // The size leaves the position where it was.
  EXPECT_EQ(HAL_FileSize(f), 10);
  EXPECT_EQ(HAL_FileTell(f), 1);

  char buf[16] = {};
  // From position 1, nine of the ten bytes remain. buf was zeroed, so it ends in a terminator, and
  // the short read sets end-of-file.
  EXPECT_EQ(HAL_FileRead(buf, 1, sizeof buf, f), 9u);
  EXPECT_STREQ(buf, "123456789");
  EXPECT_NE(HAL_FileEof(f), 0);
  EXPECT_EQ(HAL_FileError(f), 0);
  // Rewind clears the end-of-file flag as well as moving to 0.
  EXPECT_EQ(HAL_FileRewind(f), 0);
  EXPECT_EQ(HAL_FileTell(f), 0);
  EXPECT_EQ(HAL_FileEof(f), 0);
  EXPECT_EQ(HAL_FileClose(f), 0);
}

TEST_F(HalFiles, GetsReadsLineByLine) {
  WriteFile("lines", "first\nsecond\n");
  void* f = HAL_FileOpen(Path("lines").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[32];
  ASSERT_NE(HAL_FileGets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "first\n");
  ASSERT_NE(HAL_FileGets(line, sizeof line, f), nullptr);
  EXPECT_STREQ(line, "second\n");
  EXPECT_EQ(HAL_FileGets(line, sizeof line, f), nullptr);
  {
    CaptureStdout out;
    // A null buffer, a zero size or a null stream each fail with null and write one "[E] invalid
    // params" line.
    EXPECT_EQ(HAL_FileGets(nullptr, 8, f), nullptr);
    EXPECT_EQ(HAL_FileGets(line, 0, f), nullptr);
    EXPECT_EQ(HAL_FileGets(line, 8, nullptr), nullptr);
    EXPECT_EQ(out.Take(), "[E] invalid params\n[E] invalid params\n[E] invalid params\n");
  }
  HAL_FileClose(f);
}

TEST_F(HalFiles, ReadWriteRejectEmptyTransfersAndNullArguments) {
  void* f = HAL_FileOpen(Path("rw").c_str(), "w+b");
  ASSERT_NE(f, nullptr);
  char buf[4] = {};
  // std::function lets lambdas of different closure types sit in one array.
  const std::function<size_t()> calls[] = {
      [&] { return HAL_FileRead(buf, 0, 4, f); },       [&] { return HAL_FileRead(buf, 1, 0, f); },
      [&] { return HAL_FileRead(nullptr, 1, 4, f); },   [&] { return HAL_FileRead(buf, 1, 4, nullptr); },
      [&] { return HAL_FileWrite(buf, 0, 4, f); },      [&] { return HAL_FileWrite(nullptr, 1, 4, f); },
      [&] { return HAL_FileWrite(buf, 1, 4, nullptr); },
  };
  // A zero size, a zero count, a null buffer or a null stream each return 0 items and log one
  // line.
  for (const auto& call : calls) {
    CaptureStdout out;
    EXPECT_EQ(call(), 0u);
    EXPECT_EQ(out.Take(), "[E] invalid params\n");
  }
  HAL_FileClose(f);
}

TEST(HalFileHandles, NullStreamFailsWithDiagnostic) {
  // Each stream function given null returns -1 and logs one line; this includes Eof and Error,
  // where -1 is nonzero and so must not be read as a flag.
  const std::function<long()> calls[] = {
      [] { return HAL_FileSeek(nullptr, 0, 0); }, [] { return HAL_FileClose(nullptr); },
      [] { return HAL_FileTell(nullptr); },       [] { return HAL_FileEof(nullptr); },
      [] { return HAL_FileError(nullptr); },      [] { return HAL_FileFlush(nullptr); },
      [] { return HAL_FileRewind(nullptr); },     [] { return HAL_FileSize(nullptr); },
  };
  for (const auto& call : calls) {
    CaptureStdout out;
    EXPECT_EQ(call(), -1);
    EXPECT_EQ(out.Take(), "[E] invalid file handle\n");
  }
}

TEST_F(HalFiles, RemoveRenameAndExistence) {
  WriteFile("a", "x");
  EXPECT_TRUE(HAL_FileExists(Path("a").c_str()));
  // FileExists and DirExists tell a regular file from a directory, and both return false for null.
  EXPECT_FALSE(HAL_DirExists(Path("a").c_str()));
  EXPECT_TRUE(HAL_DirExists(dir_.c_str()));
  EXPECT_FALSE(HAL_FileExists(dir_.c_str()));
  EXPECT_FALSE(HAL_FileExists(nullptr));
  EXPECT_FALSE(HAL_DirExists(nullptr));

  EXPECT_EQ(HAL_FileRename(Path("a").c_str(), Path("b").c_str()), 0);
  EXPECT_FALSE(HAL_FileExists(Path("a").c_str()));
  EXPECT_TRUE(HAL_FileExists(Path("b").c_str()));
  EXPECT_EQ(HAL_FileRemove(Path("b").c_str()), 0);
  EXPECT_FALSE(HAL_FileExists(Path("b").c_str()));
  EXPECT_EQ(HAL_FileRemove(Path("b").c_str()), -1);

  struct Case {
    std::function<int()> call;
    const char* line;
  };
  std::string c = Path("c");
  const Case cases[] = {
      {[] { return HAL_FileRemove(nullptr); }, "[E] invalid filename\n"},
      {[] { return HAL_FileRemove(""); }, "[E] invalid filename\n"},
      // A missing name is a failure: it must not look like rename()'s 0.
      {[&] { return HAL_FileRename(nullptr, c.c_str()); }, "[E] invalid params\n"},
      {[&] { return HAL_FileRename(c.c_str(), nullptr); }, "[E] invalid params\n"},
      {[&] { return HAL_FileRename("", c.c_str()); }, "[E] invalid filename\n"},
  };
  for (const Case& k : cases) {
    CaptureStdout out;
    EXPECT_EQ(k.call(), -1);
    EXPECT_EQ(out.Take(), k.line);
  }
}

// Builds dir + "/" + components until the path is exactly `length` long.
std::string PathOfLength(const std::string& dir, size_t length) {
  std::string p = dir;
  while (p.size() < length) {
    // One character goes to the separator, and each component has at most 50 characters; when only
    // one character remains, a bare "/" is appended.
    size_t room = length - p.size() - 1;  // minus the separator
    // With an 18-character dir and length 258, four components bring it to 18 + 4 * 51 = 222, then
    // room is 35, and "/" plus 35 characters reaches 258.
    p += "/" + std::string(std::min<size_t>(room, 50), 'd');
  }
  return p;
}

TEST_F(HalFiles, MkdirsCreatesEveryMissingComponent) {
  std::string nested = Path("a/b/c");
  EXPECT_EQ(HAL_mkdirs(nested.c_str()), 0);
  EXPECT_TRUE(HAL_DirExists(nested.c_str()));
  // A trailing slash and components that already exist are not errors.
  EXPECT_EQ(HAL_mkdirs((nested + "/").c_str()), 0);  // all exist already
  EXPECT_EQ(HAL_mkdirs(Path("x/y/").c_str()), 0);     // trailing slash
  EXPECT_TRUE(HAL_DirExists(Path("x/y").c_str()));
  EXPECT_EQ(HAL_mkdirs("/"), 0);
}

// 258 characters is the longest path accepted; one more character is refused with -1.
TEST_F(HalFiles, MkdirsAcceptsAt258CharactersAndNotAt259) {
  std::string ok = PathOfLength(dir_, 258);
  ASSERT_EQ(ok.size(), 258u);
  EXPECT_EQ(HAL_mkdirs(ok.c_str()), 0);
  EXPECT_TRUE(HAL_DirExists(ok.c_str()));

  // Built under "other", which must not exist afterwards, so the length is checked before any
  // component is made.
  std::string too_long = PathOfLength(Path("other"), 259);
  ASSERT_EQ(too_long.size(), 259u);
  EXPECT_EQ(HAL_mkdirs(too_long.c_str()), -1);
  EXPECT_FALSE(HAL_DirExists(Path("other").c_str()));  // nothing created

  EXPECT_EQ(HAL_mkdirs(nullptr), -1);
  EXPECT_EQ(HAL_mkdirs(""), -1);
}

TEST_F(HalFiles, MkdirsReportsTheComponentThatCannotBeCreated) {
  WriteFile("file", "x");
  CaptureStdout out;
  // "file" exists as a regular file, so creating it as a directory fails with EEXIST; the log
  // names that component, not the full path.
  EXPECT_EQ(HAL_mkdirs(Path("file/sub").c_str()), -1);
  EXPECT_EQ(out.Take(), "[E] mkdir failed|path:" + Path("file") + "|errno:" + std::to_string(EEXIST) + "\n");
}

TEST_F(HalFiles, DirForeachSkipsDotEntriesAndStopsOnRequest) {
  for (const char* n : {"one", "two", "three"}) WriteFile(n, "");
  ASSERT_EQ(HAL_mkdirs(Path("sub").c_str()), 0);

  std::vector<std::string> seen;
  auto collect = [](const char* name, void* user) {
    static_cast<std::vector<std::string>*>(user)->push_back(name);
    return 0;
  };
  // Returns the number of entries visited, 4 here, with "." and ".." skipped; the order is not
  // fixed, hence the sort.
  EXPECT_EQ(HAL_DirForeach(dir_.c_str(), collect, &seen), 4);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "sub", "three", "two"}));

  int calls = 0;
  // A nonzero return from the callback stops the walk, and the count returned includes that call,
  // giving 2.
  auto stop_at_second = [](const char*, void* user) { return ++*static_cast<int*>(user) == 2 ? 1 : 0; };
  EXPECT_EQ(HAL_DirForeach(dir_.c_str(), stop_at_second, &calls), 2);
  EXPECT_EQ(calls, 2);

  // A missing directory, a null path or a null callback each return -1.
  EXPECT_EQ(HAL_DirForeach(Path("missing").c_str(), collect, &seen), -1);
  EXPECT_EQ(HAL_DirForeach(nullptr, collect, &seen), -1);
  EXPECT_EQ(HAL_DirForeach(dir_.c_str(), nullptr, &seen), -1);
}

TEST(HalSystem, ReportsPlatformMemoryAndDisk) {
  EXPECT_STREQ(HAL_GetPlatform(), "Linux");
  EXPECT_EQ(HAL_GetBattery(), 80);
  EXPECT_GT(HAL_GetMemSize(), 0u);

  uint64_t total = 0, used = 0;
  ASSERT_TRUE(HAL_GetDiskSpace("/tmp", &total, &used));
  EXPECT_GT(total, 0u);
  EXPECT_LE(used, total);
  EXPECT_FALSE(HAL_GetDiskSpace("/no/such/path", &total, &used));
  EXPECT_FALSE(HAL_GetDiskSpace(nullptr, &total, &used));
  EXPECT_FALSE(HAL_GetDiskSpace("/tmp", nullptr, &used));
}

}  // namespace

TEST(HalMemory, FailAllocAfterLetsTheBudgetThroughThenFails) {
  // Lets two allocations succeed, so the third and fourth fail, until -1 turns the limit off;
  // Realloc of null counts against the same budget.
  HAL_TestFailAllocAfter(2);
  void* a = HAL_Malloc(8);
  void* b = HAL_Malloc(8);
  void* c = HAL_Malloc(8);
  void* d = HAL_Realloc(nullptr, 8);
  HAL_TestFailAllocAfter(-1);
  void* e = HAL_Malloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_EQ(d, nullptr);
  EXPECT_NE(e, nullptr);
  HAL_Free(a);
  HAL_Free(b);
  HAL_Free(e);
}
