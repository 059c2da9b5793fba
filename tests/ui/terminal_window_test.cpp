// The terminal launcher window on a pipe and on a pseudo-terminal, during an update run that never
// ends: the player's q closes it at once, and thousands of writes from other threads give a few lines
// or frames that end with the last state.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/launcher_dlg.h"
#include "common/error_stream.h"
#include "net/connection_log.h"
#include "support/temp_folder.h"
#include "support/test_http_server.h"
#include "support/write_flood.h"
#include "ui/terminal/terminal_frontend.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until done() holds or limit has passed; whether it held.
bool wait_until(const std::function<bool()>& done, Clock::duration limit = 30s) {
  const auto give_up = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a terminal shows after the bytes given: the few controls the window uses (cursor up to a
// line's start, erase a line, erase to the end of the screen) and plain text.
std::vector<std::string> screen_after(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t row = 0, col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\033' && i + 1 < bytes.size() && bytes[i + 1] == '[') {
      std::size_t end = i + 2;
      while (end < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[end]))) ++end;
      if (end >= bytes.size()) break;
      const int n = end > i + 2 ? std::stoi(bytes.substr(i + 2, end - i - 2)) : 0;
      if (bytes[end] == 'F') {
        row = row >= static_cast<std::size_t>(n) ? row - n : 0;
        col = 0;
      } else if (bytes[end] == 'K') {
        rows[row].clear();
      } else if (bytes[end] == 'J') {
        rows[row].resize(std::min(rows[row].size(), col));
        rows.resize(row + 1);
      }
      i = end;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      ++row;
      col = 0;
      if (rows.size() <= row) rows.resize(row + 1);
    } else {
      if (rows[row].size() <= col) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  return rows;
}

// Where the window reads its keys and writes what it shows, and the player's side of them: two pipes,
// or one pseudo-terminal. Everything written is drained at once, as a terminal would.
class TerminalEnds {
 public:
  enum Kind { pipes, pty };

  explicit TerminalEnds(Kind kind) {
    if (kind == pty) {
      EXPECT_EQ(::openpty(&player_in_, &window_in_, nullptr, nullptr, nullptr), 0);
      window_out_ = window_in_;
      player_out_ = player_in_;
    } else {
      int keys[2], screen[2];
      EXPECT_EQ(::pipe(keys), 0);
      EXPECT_EQ(::pipe(screen), 0);
      window_in_ = keys[0];
      player_out_ = keys[1];
      player_in_ = screen[0];
      window_out_ = screen[1];
    }
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        const ssize_t n = ::read(player_in_, buf, sizeof buf);
        if (n <= 0) return;  // the window's end is closed (a pseudo-terminal says so with an error)
        std::lock_guard lock(mutex_);
        written_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~TerminalEnds() {
    ::close(window_in_);
    if (window_out_ != window_in_) ::close(window_out_);
    reader_.join();
    ::close(player_in_);
    if (player_out_ != player_in_) ::close(player_out_);
  }
  TerminalEnds(const TerminalEnds&) = delete;
  TerminalEnds& operator=(const TerminalEnds&) = delete;

  int window_input() const { return window_in_; }
  int window_output() const { return window_out_; }
  void type(const std::string& keys) {
    EXPECT_EQ(::write(player_out_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }
  // Once the window has closed: what it wrote, all of it.
  std::string written_in_the_end() {
    std::this_thread::sleep_for(100ms);  // the last bytes on their way through the pseudo-terminal
    return written();
  }

 private:
  int window_in_ = -1, window_out_ = -1, player_in_ = -1, player_out_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string written_;
};

// Runs that never get past the manifest need none of the steps that change a game folder.
class NoSteps final : public UpdateSteps {
 public:
  LauncherStep update_launcher(RunState&, const LauncherRow&) override { return LauncherStep::go_on; }
  bool update_files(RunState&, const FileWork&) override { return true; }
  void repair_dependencies(DisplayChannels&, const std::atomic<bool>&) override {}
};

class TerminalWindowTest : public InTempFolder {
 protected:
  void TearDown() override { server.reset(); }

  // The probe gets its byte; the manifest's first bytes come, and then nothing until the server is
  // reset: the run stays in its download, in the busy view.
  void serve_endless_manifest() {
    server.reset();
    TestRoute probe;
    probe.body = "l";
    probe.content_type = "text/plain";
    server.set_range("/aux/Patch.txt", probe);
    TestRoute endless;
    endless.body = std::string(1 << 20, 'x');
    endless.content_type = "text/plain";
    endless.split = 4096;
    endless.then = TestRoute::Then::stall;
    server.set("/aux/Patch.txt", endless);
  }

  // Runs the window on ends here until it closes, while player() acts from a thread of its own.
  // error_output: where the window takes the error stream to go.
  void run_window(TerminalEnds& ends, const std::function<void()>& player, int error_output = -1) {
    serve_endless_manifest();
    frontend = make_terminal_frontend(ends.window_input(), ends.window_output(), error_output);
    LauncherDlg dlg(*frontend, steps, {.run = {.hosts = &hosts}});
    std::thread driver(player);
    frontend->run_modal(dlg);
    closed_at = Clock::now();
    run_still_working = dlg.worker.running.load();
    driver.join();
    // The launcher ends the program here when the run still works. A test cannot, so the run is let
    // go on to its end before the window object it writes to goes away.
    server.reset();
    EXPECT_TRUE(wait_until([&] { return !dlg.worker.running.load(); }, 60s)) << "the run never ended";
  }

  // Waits until the run is in its endless manifest download.
  bool wait_for_manifest_download(TerminalEnds& ends) {
    const bool downloading = wait_until([&] {
      return server.requests("/aux/Patch.txt") >= 2 &&
             ends.written().find("Checking for updates...") != std::string::npos;
    });
    EXPECT_TRUE(downloading) << "the run never got to the manifest; the window wrote:\n" << ends.written();
    return downloading;
  }

  // The player presses keys that close the window; if it has not closed after the limit, the run is
  // ended and the offline warning answered so that the test can end (and fail).
  void close_with(TerminalEnds& ends, const std::string& keys) {
    typed_at = Clock::now();
    ends.type(keys);
    if (wait_until([&] { return closed(); }, 10s)) return;
    server.reset();
    ends.type("\nq");
  }

  bool closed() const { return closed_at.load() != Clock::time_point{}; }
  std::chrono::milliseconds close_latency() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(closed_at.load() - typed_at.load());
  }

  TestHttpServer& server = test_server();
  std::vector<UpdateHost> hosts{server.url("/aux/")};
  NoSteps steps;
  std::unique_ptr<Frontend> frontend;
  std::atomic<Clock::time_point> typed_at{}, closed_at{};
  bool run_still_working = false;
};

TEST_F(TerminalWindowTest, QClosesTheWindowWhileTheManifestNeverEnds) {
  const struct {
    TerminalEnds::Kind ends;
    const char* keys;
  } cases[] = {
      {TerminalEnds::pty, "q"},
      // From a terminal q goes ahead of a key that waits for the ready view.
      {TerminalEnds::pty, "wq"},
      {TerminalEnds::pipes, "q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ends == TerminalEnds::pty ? "terminal" : "pipe") + ", keys " + c.keys);
    closed_at = Clock::time_point{};
    TerminalEnds ends(c.ends);
    run_window(ends, [&] {
      if (wait_for_manifest_download(ends)) close_with(ends, c.keys);
    });
    EXPECT_TRUE(run_still_working) << "the window closed only once the run had ended";
    EXPECT_LT(close_latency(), 10s);
    std::printf("closed %lld ms after the keys\n", static_cast<long long>(close_latency().count()));
    EXPECT_FALSE(frontend->is_checked(control::windowed)) << "a key of the ready view was taken while busy";
  }
}

TEST_F(TerminalWindowTest, QClosesTheWindowWhileABoxOfAnotherThreadIsOpen) {
  TerminalEnds ends(TerminalEnds::pty);
  std::atomic<bool> returned{false};
  std::thread asker;
  run_window(ends, [&] {
    if (!wait_for_manifest_download(ends)) return close_with(ends, "q");
    // As the runtime-library step asks the player, from the run's thread.
    asker = std::thread([&] {
      frontend->message_box("Please, delete msvcp140.dll", "Action needed", box::ok);
      returned = true;
    });
    EXPECT_TRUE(wait_until([&] { return ends.written().find("== Action needed ==") != std::string::npos; }));
    close_with(ends, "q");
  });
  EXPECT_TRUE(run_still_working);
  EXPECT_LT(close_latency(), 10s);
  EXPECT_TRUE(wait_until([&] { return returned.load(); }))
      << "the asking thread waits for a window that is gone";
  if (asker.joinable()) asker.join();
}

TEST_F(TerminalWindowTest, InAPipeQWaitsForTheLettersBeforeIt) {
  TerminalEnds ends(TerminalEnds::pipes);
  run_window(ends, [&] {
    if (!wait_for_manifest_download(ends)) return close_with(ends, "q");
    typed_at = Clock::now();
    ends.type("wq");
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(closed()) << "q went ahead of the w before it";
    // The run ends OFFLINE; once its warning is confirmed the ready view takes w, then q.
    server.reset();
    ends.type("\n");
  });
  EXPECT_FALSE(run_still_working);
  EXPECT_TRUE(frontend->is_checked(control::windowed));
  const std::string out = ends.written_in_the_end();
  EXPECT_NE(out.find("Couldn't connect to the update server"), std::string::npos) << out;
  EXPECT_NE(out.find("ready: z Zenith"), std::string::npos) << out;
}

TEST_F(TerminalWindowTest, ThousandsOfWritesGiveAFewLinesOrFramesEndingWithTheLastState) {
  const std::string last_status = "Validating files (20000/20000)";
  const std::string last_detail = "data/the-last-one.pak";
  for (const auto kind : {TerminalEnds::pipes, TerminalEnds::pty}) {
    SCOPED_TRACE(kind == TerminalEnds::pty ? "terminal" : "pipe");
    closed_at = Clock::time_point{};
    TerminalEnds ends(kind);
    Clock::time_point started;
    long writes = 0;
    run_window(ends, [&] {
      started = Clock::now();
      if (!wait_for_manifest_download(ends)) return close_with(ends, "q");
      // Long enough for several lines or frames of each kind.
      const auto flooded = Clock::now();
      WriteFlood flood(*frontend);
      EXPECT_TRUE(wait_until([&] { return flood.writes() > 20000 && Clock::now() - flooded > 2s; }))
          << "the writes do not get through";
      flood.stop();
      writes = flood.writes();
      frontend->set_status(control::status_line, last_status);
      frontend->set_status(control::detail_line, last_detail);
      frontend->set_bar(control::overall_bar, 1000);
      close_with(ends, "q");
    });
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(closed_at.load() - started);
    const std::string out = ends.written_in_the_end();
    std::printf("%ld writes, %zu bytes shown in %lld ms\n", writes, out.size(),
                static_cast<long long>(elapsed.count()));

    if (kind == TerminalEnds::pipes) {
      // At most one line per status line and bar every 250 ms; the last lines are the last state.
      const long long allowed = elapsed.count() / 250 + 2;
      std::vector<std::string> texts, bars;
      for (const std::string& line : lines_of(out)) {
        if (line.rfind("data/", 0) == 0 || line.rfind("Validating", 0) == 0) texts.push_back(line);
        if (line.rfind("[", 0) == 0) bars.push_back(line);
      }
      EXPECT_LE(static_cast<long long>(texts.size()), 2 * allowed);
      EXPECT_LE(static_cast<long long>(bars.size()), allowed);
      const std::vector<std::string> last_lines = {last_status, last_detail, "[####################] 100%"};
      const std::vector<std::string> lines = lines_of(out);
      ASSERT_GE(lines.size(), last_lines.size()) << out;
      EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()), last_lines) << out;
    } else {
      // At most ten frames a second, and the last frame shows the last state.
      EXPECT_LE(static_cast<long long>(count_of(out, "\033[J")), elapsed.count() / 100 + 3);
      const auto last_frame = out.rfind(launcher_title);
      ASSERT_NE(last_frame, std::string::npos) << out;
      const std::string frame = out.substr(last_frame);
      EXPECT_NE(frame.find(last_status), std::string::npos) << frame;
      EXPECT_NE(frame.find(last_detail), std::string::npos) << frame;
      EXPECT_NE(frame.find("] 100%"), std::string::npos) << frame;
    }
  }
}

// What the launcher writes to its error stream during a run (the system's words on each file a
// first install does not find) is drawn above the window when the error stream shows on the same
// terminal, and the window stays whole below it; elsewhere the text is left to the error stream.
TEST_F(TerminalWindowTest, ReportsOfTheErrorStreamAreDrawnAboveTheWindowOnItsTerminal) {
  const std::string reports[] = {"data\\level1.pak: No such file or directory\n",
                                 "data\\level2.pak: No such file or directory\n"};
  for (const auto kind : {TerminalEnds::pty, TerminalEnds::pipes}) {
    SCOPED_TRACE(kind == TerminalEnds::pty ? "terminal" : "pipe");
    closed_at = Clock::time_point{};
    TerminalEnds ends(kind);
    run_window(
        ends,
        [&] {
          if (!wait_for_manifest_download(ends)) return close_with(ends, "q");
          for (const std::string& report : reports) {
            queue_error_text(report);
            // A frame between the two: the second report lands above a window already drawn.
            if (kind == TerminalEnds::pty) {
              const std::string line = report.substr(0, report.size() - 1);  // the terminal ends it in CR LF
              EXPECT_TRUE(wait_until([&] { return ends.written().find(line) != std::string::npos; }));
            }
          }
          close_with(ends, "q");
        },
        kind == TerminalEnds::pty ? ends.window_output() : -1);
    const std::string out = ends.written_in_the_end();
    if (kind == TerminalEnds::pipes) {
      flush_error_text();
      EXPECT_EQ(out.find("No such file"), std::string::npos)
          << "a pipe's reader gets the window's lines only";
      continue;
    }
    const std::vector<std::string> screen = screen_after(out);
    std::string shown;
    for (const auto& line : screen) shown += line + "\n";
    const auto at = [&](const std::string& text) {
      return std::find_if(screen.begin(), screen.end(),
                          [&](const std::string& line) { return line.find(text) != std::string::npos; }) -
             screen.begin();
    };
    EXPECT_EQ(std::count(screen.begin(), screen.end(), std::string(launcher_title)), 1) << shown;
    EXPECT_LT(at("level1.pak: No such file"), at("level2.pak: No such file")) << shown;
    EXPECT_LT(at("level2.pak: No such file"), at(launcher_title)) << shown;
    EXPECT_EQ(screen[static_cast<std::size_t>(at("level1.pak"))],
              "data\\level1.pak: No such file or directory")
        << shown;
    EXPECT_NE(shown.find("Checking for updates..."), std::string::npos) << shown;
  }
}

}  // namespace
