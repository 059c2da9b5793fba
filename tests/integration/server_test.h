#pragma once
// What the integration tests share: a fresh game folder as the current folder, the test server
// with no routes, and transfer settings that each test may change and gets back afterwards.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "net/transfers.h"
#include "support/seams.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"

class ServerTest : public InTempFolder {
 protected:
  void SetUp() override {
    curl_global_init(CURL_GLOBAL_ALL);
    server.reset();
    seams::transfer_settings().first_retry_pause_ms = 10;  // tries again as the launcher does, only sooner
  }
  void TearDown() override {
    server.reset();  // ends answers still held back for this test
    finish_background_work();
    seams::transfer_settings() = saved_settings_;
  }
  // Waits for threads of the test that may still read the transfer settings: the probes a decided race
  // left to end on their own.
  virtual void finish_background_work() {}

  TestHttpServer& server = test_server();
  // A handle of the test's own for downloads.
  std::unique_ptr<CURL, void (*)(CURL*)> handle{curl_easy_init(), curl_easy_cleanup};

 private:
  TransferSettings saved_settings_ = seams::transfer_settings();
};

// text as a regular expression that matches just that text.
inline std::string escaped(const std::string& text) {
  return std::regex_replace(text, std::regex(R"([.?*+^$()\[\]{}|\\])"), R"(\$&)");
}

// Waits until done() holds, for ten seconds at the most; for answers the server holds back until the
// client has done something.
inline void wait_until(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}
