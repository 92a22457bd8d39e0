// Base log core: silent until started, level filter, line format, callback,
// file output through the worker with rotation, and console helpers.

#include "nb_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/capture_stdout.h"
#include "nb_variant.h"

namespace {

// A copy of one callback call, so the texts outlive the logger's buffers.
struct Line {
  int level;
  std::string file;
  std::string function;
  int line;
  std::string text;
};

std::mutex g_lock;
// Filled by collect from whatever thread runs the callback, and emptied by take_lines. It is
// shared by all tests in the file.
std::vector<Line> g_lines;

void collect(int level, const char* file, const char* function, int line, const char* text) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_lines.push_back(Line{level, file, function, line, text});
}

// Swapping returns everything collected since the previous call and leaves the store empty.
std::vector<Line> take_lines() {
  std::lock_guard<std::mutex> guard(g_lock);
  std::vector<Line> out;
  out.swap(g_lines);
  return out;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh directory, removed with everything in it at the end of the test.
struct TempDir {
  std::string path;
  // mkdtemp fills in the X characters. On failure the test is marked failed and the path is set to
  // a missing directory, so later writes fail instead of landing elsewhere.
  TempDir() {
    char tmpl[] = "/tmp/nb_log_test_XXXXXX";
    const char* dir = mkdtemp(tmpl);
    EXPECT_NE(dir, nullptr);
    path = dir ? dir : "/nonexistent";
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Builds the options dictionary for nb_log_setup and releases it right after. A null path or zero
// max_size leaves that key out. The size key is spelled with hyphens, unlike the others.
int setup(const char* path, int level = NB_LOG_LEVEL_ALL, uint32_t max_size = 0) {
  nb_variant* options = nb_variant_dict_new();
  if (path) vdict_set_str(options, "log_path", path);
  vdict_set_int32(options, "log_level", level);
  if (max_size) vdict_set_uint32(options, "log-size-max", max_size);
  int rc = nb_log_setup(options);
  nb_variant_unref(options);
  return rc;
}

// Runs first: nothing is written before the core is started.
TEST(NbLog, SilentAndRefusingUntilStarted) {
  // Before setup, the level reads as INFO, setters answer NB_LOG_ERR_NOT_STARTED, and writes reach
  // neither the callback nor a file.
  EXPECT_FALSE(nb_is_log_started());
  EXPECT_EQ(nb_get_log_level(), NB_LOG_LEVEL_INFO);
  EXPECT_EQ(nb_set_log_callback(collect), NB_LOG_ERR_NOT_STARTED);
  EXPECT_EQ(nb_set_log_path("/tmp/x.log"), NB_LOG_ERR_NOT_STARTED);
  EXPECT_EQ(nb_log_direct(NB_LOG_LEVEL_ERROR, "text"), NB_LOG_ERR_NOT_STARTED);
  nb_log_write("nb_log_test", 1, NB_LOG_LEVEL_ERROR, true, "%s", "dropped");
  nb_log_flush();
  EXPECT_TRUE(take_lines().empty());
}

// Only levels 2 to 6 are accepted as the filter. nb_is_log_level is true at the filter and false
// one below it.
TEST(NbLog, LevelsOutsideTwoToSixAreRejected) {
  const struct {
    int level;
    int rc;
  } cases[] = {{1, NB_LOG_ERR_INVALID}, {2, 0}, {3, 0}, {6, 0}, {7, NB_LOG_ERR_INVALID}, {-1, NB_LOG_ERR_INVALID}};
  for (const auto& c : cases) {
    EXPECT_EQ(nb_set_log_level(c.level), c.rc) << c.level;
    if (c.rc == 0) {
      EXPECT_EQ(nb_log_filter_level(), c.level);
      EXPECT_TRUE(nb_is_log_level(c.level));
      EXPECT_FALSE(nb_is_log_level(c.level - 1));
    }
  }
  // Setup with level 9 fails and leaves the core stopped.
  EXPECT_EQ(setup(nullptr, 9), NB_LOG_ERR_INVALID);
  EXPECT_FALSE(nb_is_log_started());
  // Restores INFO so later tests start from the default filter.
  nb_set_log_level(NB_LOG_LEVEL_INFO);
}

TEST(NbLog, FiltersFormatsAndWritesTheFileThroughTheWorker) {
  TempDir tmp;
  const std::string dir = tmp.path + "/a/b";
  // The missing directories a/b are created by setup; nb_log_dir then reports the directory
  // without the file name.
  ASSERT_EQ(setup((dir + "/app.log").c_str(), NB_LOG_LEVEL_DEBUG), 0);
  EXPECT_TRUE(nb_is_log_started());
  EXPECT_STREQ(nb_log_dir(), dir.c_str());
  ASSERT_EQ(nb_set_log_callback(collect), 0);

  // NB_LOG_LEVEL_ALL is below the DEBUG filter, so this line is dropped entirely.
  nb_log_write("src/nb_sample.cpp", 41, NB_LOG_LEVEL_ALL, true, "below the filter");
  nb_log_write("src/nb_sample.cpp", 42, NB_LOG_LEVEL_DEBUG, true, "value=%d|name=%s", 7, "x");
  // Passing false sends this line to the callback only, never to the file. Its own trailing line
  // feed is not doubled.
  nb_log_write("src/nb_sample.cpp", 43, NB_LOG_LEVEL_ERROR, false, "callback only\n");
  // Level 9 is not filtered out and is shown with the letter U.
  nb_log_write("src/nb_sample.cpp", 44, 9, true, "odd level");
  std::vector<Line> lines = take_lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, NB_LOG_LEVEL_DEBUG);
  EXPECT_EQ(lines[0].file, "src/nb_sample.cpp");
  EXPECT_EQ(lines[0].function, "");
  EXPECT_EQ(lines[0].line, 42);
  // The line is a millisecond timestamp, the level letter, two numbers joined by "-", the file
  // name without its directory padded to a fixed column, an empty column, and then the text with
  // one line feed.
  const std::regex format(
      R"(TIM: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} D \d+-\d+ {2,}\|-nb_sample\.cpp {19}\| {40}\|-value=7\|name=x\n)");
  EXPECT_TRUE(std::regex_match(lines[0].text, format)) << lines[0].text;
  EXPECT_NE(lines[1].text.find(" E "), std::string::npos);
  EXPECT_EQ(lines[1].text.substr(lines[1].text.size() - 14), "callback only\n") << "no second line feed";
  EXPECT_NE(lines[2].text.find(" U "), std::string::npos);

  ASSERT_EQ(nb_log_direct(NB_LOG_LEVEL_INFO, "direct text\n"), 0);
  // Cleanup stops the core, so the file is read complete and later writes are dropped.
  nb_log_cleanup();
  EXPECT_FALSE(nb_is_log_started());
  nb_log_write("src/nb_sample.cpp", 45, NB_LOG_LEVEL_ERROR, true, "after cleanup");
  EXPECT_TRUE(take_lines().empty());

  const std::string content = read_file(dir + "/app.log");
  std::vector<std::string> file_lines;
  std::stringstream ss(content);
  for (std::string l; std::getline(ss, l);) file_lines.push_back(l);
  // The file has the process marker, the DEBUG line, the level-9 line and the direct text. It does
  // not have the callback-only line or the one written after cleanup.
  ASSERT_EQ(file_lines.size(), 4u) << content;
  EXPECT_EQ(file_lines[0], "[nimbo new process]");
  EXPECT_EQ(file_lines[1] + "\n", lines[0].text);
  EXPECT_EQ(file_lines[2] + "\n", lines[2].text);
  EXPECT_EQ(file_lines[3], "direct text");
}

TEST(NbLog, LongLinesAreCutToTheBuffer) {
  TempDir tmp;
  ASSERT_EQ(setup((tmp.path + "/").c_str()), 0);
  ASSERT_EQ(nb_set_log_callback(collect), 0);
  const std::string big(10000, 'z');
  nb_log_write("nb_sample", 1, NB_LOG_LEVEL_ERROR, false, "%s", big.c_str());
  std::vector<Line> lines = take_lines();
  ASSERT_EQ(lines.size(), 1u);
  // 10000 characters are cut to NB_LOG_LINE_MAX - 1, and the line feed is what falls off.
  EXPECT_EQ(lines[0].text.size(), static_cast<size_t>(NB_LOG_LINE_MAX - 1));
  EXPECT_EQ(lines[0].text.back(), 'z') << "no room left for the line feed";
  nb_log_cleanup();
}

// A path ending in "/" makes the file name the local date as YYYYMMDD.log.
TEST(NbLog, FileNamedAfterTheDateWhenThePathNamesOnlyADirectory) {
  TempDir tmp;
  const std::string dir = tmp.path;
  ASSERT_EQ(setup((dir + "/").c_str()), 0);
  nb_log_write("nb_sample", 1, NB_LOG_LEVEL_ERROR, true, "dated");
  nb_log_cleanup();
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char name[32];
  strftime(name, sizeof(name), "%Y%m%d.log", &local);
  EXPECT_NE(read_file(dir + "/" + name).find("dated"), std::string::npos);
}

TEST(NbLog, RotatesPastTheMaximumSize) {
  TempDir tmp;
  const std::string dir = tmp.path;
  const std::string path = dir + "/rot.log";
  // Sizes below 10 MiB are raised to 10 MiB.
  ASSERT_EQ(setup(path.c_str(), NB_LOG_LEVEL_ALL, 1024), 0);
  const std::string piece(8000, 'r');
  // Enough 8000-byte writes to pass the minimum rotation size by 20 writes, or 160000 bytes.
  const size_t pieces = (NB_LOG_MIN_ROTATE_SIZE / piece.size()) + 20;
  for (size_t i = 0; i < pieces; ++i) ASSERT_EQ(nb_log_direct(NB_LOG_LEVEL_INFO, piece.c_str()), 0);
  nb_log_cleanup();

  const std::string rotated = read_file(path + ".1");
  const std::string current = read_file(path);
  EXPECT_GT(rotated.size(), static_cast<size_t>(NB_LOG_MIN_ROTATE_SIZE));
  // Rotation happens after the write that crosses the limit, so the rotated file ends within two
  // writes past it.
  EXPECT_LT(rotated.size(), static_cast<size_t>(NB_LOG_MIN_ROTATE_SIZE) + 2 * piece.size());
  EXPECT_EQ(current.rfind("[nimbo new process]\n", 0), 0u) << "a rotated file starts with the marker";
  // Only the first file of the process and rotated files carry the marker.
  const size_t markers = 1 + (rotated.rfind("[nimbo new process]\n", 0) == 0);
  // Across both files, every written byte appears once, plus one marker per file that starts with
  // one.
  EXPECT_EQ(rotated.size() + current.size(), pieces * piece.size() + markers * strlen("[nimbo new process]\n"));
}

TEST(NbLog, PathFailuresAreReported) {
  TempDir tmp;
  const std::string dir = tmp.path;
  std::ofstream(dir + "/plain") << "x";
  mkdir((dir + "/taken").c_str(), 0700);

  // A directory below a regular file cannot be created.
  ASSERT_EQ(setup(nullptr), 0);
  ASSERT_EQ(nb_set_log_callback(collect), 0);
  // Creating a directory under a regular file fails with -1; the mkdirs error goes to the
  // callback.
  EXPECT_EQ(nb_set_log_path((dir + "/plain/sub/app.log").c_str()), -1);
  EXPECT_EQ(nb_set_log_path(""), NB_LOG_ERR_INVALID);
  EXPECT_EQ(nb_set_log_path(nullptr), NB_LOG_ERR_INVALID);

  // A file name that is a directory cannot be opened: file output turns off.
  ASSERT_EQ(nb_set_log_path((dir + "/taken").c_str()), 0);
  nb_log_write("nb_sample", 1, NB_LOG_LEVEL_ERROR, true, "to nowhere");
  nb_log_cleanup();
  bool mkdirs_failed = false;
  bool open_failed = false;
  // Read after cleanup so the worker's error lines have all been delivered.
  for (const Line& l : take_lines()) {
    mkdirs_failed |= l.text.find("fail to mkdirs(" + dir + "/plain/sub) errno(") != std::string::npos;
    open_failed |= l.text.find("fail to open log file(" + dir + "/taken) errno(") != std::string::npos;
  }
  EXPECT_TRUE(mkdirs_failed);
  EXPECT_TRUE(open_failed);
}

TEST(NbLog, ConsoleHelpers) {
  zr_test::CaptureStdout capture;
  const unsigned char bytes[] = {0x01, 0xAB, 0xFF, 0x10};
  // The last argument caps how many bytes are shown in lowercase hex. When the cap cuts the dump
  // short, "......" marks the cut, so 2 of 4 bytes gives "01ab......".
  nb_printf_bytes("full", bytes, sizeof(bytes), 16);
  nb_printf_bytes("cut", bytes, sizeof(bytes), 2);
  nb_printf("n=%d\n", 5);
  EXPECT_EQ(capture.Take(), "full hex: 01abff10\ncut hex: 01ab......\nn=5\n");
  EXPECT_STREQ(nb_log_default_dir(), "./");

  /* A dump longer than the console buffer keeps its cut mark and line end. */
  zr_test::CaptureStdout capture_long;
  std::vector<unsigned char> many(3000, 0x5A);
  // 3000 bytes make 6000 hex characters, more than the console buffer holds. The output is cut but
  // still ends with the mark and a line feed.
  nb_printf_bytes("long", many.data(), many.size(), many.size());
  nb_printf("next\n");
  std::string out = capture_long.Take();
  ASSERT_GT(out.size(), 20u);
  EXPECT_EQ(out.substr(0, 10), "long hex: ");
  EXPECT_NE(out.find("5a5a......\nnext\n"), std::string::npos) << out.substr(out.size() - 20);
}

}  // namespace
