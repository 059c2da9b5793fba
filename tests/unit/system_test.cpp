#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error_stream.h"
#include "common/system.h"
#include "support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

TEST_F(InTempFolder, CreateDirectoryMakesOneLevelOnly) {
  create_directory(FilePath("gfx"));
  EXPECT_TRUE(fs::is_directory("gfx"));
  create_directory(FilePath("a\\b"));
  EXPECT_FALSE(fs::exists("a")) << "a missing parent is not created";
  write_bytes("data", "not a folder");
  create_directory(FilePath("data"));
  EXPECT_EQ(read_bytes("data"), "not a folder");
  create_directory(FilePath("gfx\\sub"));
  EXPECT_TRUE(fs::is_directory("gfx/sub"));
}

// Texts queued from several threads at once reach the stream whole, each thread's in its order, and
// all of them by the time the flush returns.
TEST(ErrorStream, QueuedTextsArriveWholeAndInOrder) {
  constexpr int threads = 4, texts = 200;
  testing::internal::CaptureStderr();
  std::vector<std::thread> queuers;
  for (int t = 0; t < threads; ++t)
    queuers.emplace_back([t] {
      for (int i = 0; i < texts; ++i)
        queue_error_text("thread " + std::to_string(t) + " text " + std::to_string(i) + ": " +
                         std::string(static_cast<std::size_t>(i), 'x') + "\n");
    });
  for (auto& q : queuers) q.join();
  queue_error_text("");
  flush_error_text();
  std::istringstream written(testing::internal::GetCapturedStderr());
  std::vector<int> next(threads, 0);
  int lines = 0;
  for (std::string line; std::getline(written, line); ++lines) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "thread %d text %d: ", &t, &i), 2) << line;
    ASSERT_TRUE(t >= 0 && t < threads) << line;
    EXPECT_EQ(i, next[t]++) << line;
    EXPECT_EQ(line.substr(line.find(": ") + 2), std::string(static_cast<std::size_t>(i), 'x'));
  }
  EXPECT_EQ(lines, threads * texts);
}

}  // namespace
