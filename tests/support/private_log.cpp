// ctest runs each test as a process of its own, two at a time, all in the binary's folder; a
// last_conn.log per process keeps their entries apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "net/connection_log.h"

namespace {

class PrivateLog : public ::testing::Environment {
 public:
  void SetUp() override {
    file_ = std::filesystem::temp_directory_path() /
            ("ravenmoor-last_conn-" + std::to_string(std::random_device{}()) + ".log");
    ConnectionLog::set_path_before_first_use(FilePath(file_.string()));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove(file_, ec);
  }

 private:
  std::filesystem::path file_;
};

[[maybe_unused]] const auto* const registered = ::testing::AddGlobalTestEnvironment(new PrivateLog);

}  // namespace
