#include "ui/terminal/terminal_frontend.h"

#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/connection_log.h"

namespace {

using Clock = std::chrono::steady_clock;

termios saved_termios;
bool termios_saved = false;

void restore_terminal() {
  if (termios_saved) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
}

void on_fatal_signal(int sig) {
  restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string bar_text(int position, int low, int high, int width) {
  const int span = high > low ? high - low : 1;
  int p = position < low ? low : (position > high ? high : position);
  const int filled = (p - low) * width / span;
  std::string out = "[";
  out.append(static_cast<std::size_t>(filled), '#');
  out.append(static_cast<std::size_t>(width - filled), '.');
  out += "] " + std::to_string((p - low) * 100 / span) + "%";
  return out;
}

class TerminalFrontend final : public Frontend {
 public:
  TerminalFrontend()
      : interactive_input_(::isatty(STDIN_FILENO) != 0), interactive_output_(::isatty(STDOUT_FILENO) != 0) {
    for (int id : {control::file_bar, control::options_group, control::borderless, control::windowed,
                   control::double_size, control::language_group, control::english, control::spanish,
                   control::play_zenith, control::play_solstice, control::fix_dll, control::refresh})
      hidden_.insert(id);
    disabled_.insert(control::double_size);
    texts_[control::status_line] = "Connecting...";
    if (interactive_input_ && ::tcgetattr(STDIN_FILENO, &saved_termios) == 0) {
      termios_saved = true;
      termios raw = saved_termios;
      raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
      raw.c_cc[VMIN] = 0;
      raw.c_cc[VTIME] = 0;
      ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      ::signal(SIGINT, on_fatal_signal);
      ::signal(SIGTERM, on_fatal_signal);
    }
  }
  ~TerminalFrontend() override {
    std::lock_guard lock(mutex_);
    if (interactive_output_ && drawn_lines_ > 0) std::fputs("\n", stdout);
    std::fflush(stdout);
    restore_terminal();
  }

  // ---- display channels (any thread) ----
  void set_control_text(int id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_[id] = std::string(text);
    if (!interactive_output_ && !text.empty() && !hidden_.count(id) &&
        (id == control::status_line || id == control::detail_line))
      std::printf("%s\n", texts_[id].c_str());
    render_locked();
  }
  void set_bar_position(int id, int position) override {
    std::lock_guard lock(mutex_);
    bars_[id] = position;
    if (!interactive_output_ && id == control::overall_bar) {
      const int step = position / 100;  // a plain line at every tenth
      if (step != last_plain_step_ && position <= 1000) {
        last_plain_step_ = step;
        std::printf("%s\n", bar_text(position, 0, 1000, 20).c_str());
      }
    }
    render_locked();
  }
  void show_control(int id) override { show(id, true); }

  void message_box(std::string_view text, std::string_view caption, unsigned) override {
    if (std::this_thread::get_id() == main_thread_) return modal_box(std::string(text), std::string(caption));
    // From a worker: the window's loop shows it; only this thread waits.
    std::unique_lock lock(mutex_);
    worker_box_ = BoxRequest{std::string(text), std::string(caption)};
    worker_box_done_ = false;
    box_cv_.wait(lock, [&] { return worker_box_done_; });
  }

  // ---- controls (window thread) ----
  void show(int id, bool visible) override {
    std::lock_guard lock(mutex_);
    if (visible)
      hidden_.erase(id);
    else
      hidden_.insert(id);
    render_locked();
  }
  void enable(int id, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (enabled)
      disabled_.erase(id);
    else
      disabled_.insert(id);
    render_locked();
  }
  void set_check(int id, bool checked) override {
    std::lock_guard lock(mutex_);
    if (checked)
      checked_.insert(id);
    else
      checked_.erase(id);
    render_locked();
  }
  bool is_checked(int id) override {
    std::lock_guard lock(mutex_);
    return checked_.count(id) != 0;
  }
  void set_bar_range(int id, int low, int high) override {
    std::lock_guard lock(mutex_);
    ranges_[id] = {low, high};
  }
  void start_timer(int id, unsigned milliseconds) override {
    timers_[id] = {std::chrono::milliseconds(milliseconds),
                   Clock::now() + std::chrono::milliseconds(milliseconds)};
  }
  void stop_timer(int id) override { timers_.erase(id); }
  void enable_tooltips() override {}
  void redraw() override {
    std::lock_guard lock(mutex_);
    render_locked();
  }
  void bring_to_front() override {}
  void close() override { closed_ = true; }
  void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) override {
    message_box(text, caption, style);
  }
  // A terminal knows no screen; the game's own window needs a desktop anyway.
  ScreenSize primary_screen_size() override { return {0, 0}; }

  void run_modal(LauncherDlg& dlg) override {
    dlg_ = &dlg;
    main_thread_ = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex_);
      render_locked();
    }
    dlg.OnCreate();
    while (!closed_) {
      serve_worker_box();
      fire_due_timers();
      if (closed_) break;
      read_input(next_wait());
      take_keys();
      if (input_ended_ && input_.empty() && !has_timers() && (dlg.ready_view() || dlg.failed())) close();
    }
    dlg_ = nullptr;
  }

 private:
  struct Timer {
    Clock::duration period;
    Clock::time_point due;
  };
  struct BoxRequest {
    std::string text, caption;
  };

  bool has_timers() const { return !timers_.empty(); }

  int next_wait() const {
    auto wait = std::chrono::milliseconds(100);
    const auto now = Clock::now();
    for (const auto& [id, t] : timers_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now);
      if (left < wait) wait = left;
    }
    return static_cast<int>(std::max<long long>(0, wait.count()));
  }

  void fire_due_timers() {
    const auto now = Clock::now();
    std::vector<int> due;
    for (auto& [id, t] : timers_)
      if (t.due <= now) due.push_back(id);
    for (int id : due) {
      auto it = timers_.find(id);
      if (it == timers_.end()) continue;  // stopped by an earlier tick
      it->second.due = now + it->second.period;
      dlg_->OnTimer(id);
      if (closed_) return;
    }
  }

  // Moves what standard input has into the queue, waiting at most wait_ms for something to arrive.
  void read_input(int wait_ms) {
    if (input_ended_) {
      if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      return;
    }
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return;
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // A terminal gives 0 bytes when nothing is typed; only a pipe or file truly ends.
      if (n == 0 && !interactive_input_) input_ended_ = true;
      if (n < 0) input_ended_ = true;
      return;
    }
    for (ssize_t i = 0; i < n; ++i) {
      if (interactive_input_ && buf[i] == 4) {  // Ctrl-D
        input_ended_ = true;
        break;
      }
      input_.push_back(buf[i]);
    }
  }

  // Keys act only where the window would take a click: the ready view.
  void take_keys() {
    while (!closed_ && dlg_->ready_view() && !has_timers() && !input_.empty()) {
      const char key = input_.front();
      input_.pop_front();
      press(key);
      serve_worker_box();
    }
    if (dlg_->failed()) {
      // Only closing is left: q (or the end of the input) does it.
      while (!input_.empty()) {
        const char key = input_.front();
        input_.pop_front();
        if (key == 'q') return close();
      }
    }
  }

  void toggle(int id) { set_check(id, !is_checked(id)); }

  void press(char key) {
    switch (key) {
      case 'z':
        return dlg_->OnCommand(control::play_zenith);
      case 's':
        return dlg_->OnCommand(control::play_solstice);
      case 'r':
        return dlg_->OnCommand(control::refresh);
      case 'w':
        toggle(control::windowed);
        return dlg_->OnCommand(control::windowed);
      case 'b':
        toggle(control::borderless);
        return dlg_->OnCommand(control::borderless);
      case 'd': {
        bool enabled;
        {
          std::lock_guard lock(mutex_);
          enabled = !disabled_.count(control::double_size);
        }
        if (!enabled) return;
        toggle(control::double_size);
        return dlg_->OnCommand(control::double_size);
      }
      case 'e':
        set_check(control::english, true);
        return set_check(control::spanish, false);
      case 'n':
        set_check(control::spanish, true);
        return set_check(control::english, false);
      case 'q':
        return close();
      default:
        return;  // blanks, line ends and other keys do nothing
    }
  }

  void serve_worker_box() {
    BoxRequest box;
    {
      std::lock_guard lock(mutex_);
      if (!worker_box_ || worker_box_done_) return;
      box = *worker_box_;
    }
    modal_box(box.text, box.caption);
    std::lock_guard lock(mutex_);
    worker_box_.reset();
    worker_box_done_ = true;
    box_cv_.notify_all();
  }

  // Shows a box and waits for Enter (a line end in a pipe, or its end); other keys wait their turn.
  void modal_box(const std::string& text, const std::string& caption) {
    {
      std::lock_guard lock(mutex_);
      if (interactive_output_) {
        std::printf("\n\n== %s ==\n%s\n%s", caption.c_str(), text.c_str(),
                    interactive_input_ ? "[Enter] OK\n" : "\n");
        drawn_lines_ = 0;
      } else {
        std::printf("== %s ==\n%s\n", caption.c_str(), text.c_str());
      }
      std::fflush(stdout);
    }
    for (;;) {
      for (auto it = input_.begin(); it != input_.end(); ++it) {
        if (*it == '\n' || *it == '\r') {
          input_.erase(it);
          return redraw();
        }
      }
      if (input_ended_) return redraw();
      read_input(100);
    }
  }

  void render_locked() {
    if (!interactive_output_) {
      if (!hidden_.count(control::play_zenith) && !menu_printed_) {
        menu_printed_ = true;
        std::printf(
            "ready: z Zenith, s Solstice, r Refresh, w Windowed, b Borderless, d Double size, e English, "
            "n Espa\xC3\xB1ol, q close\n");
      }
      if (hidden_.count(control::play_zenith)) menu_printed_ = false;
      std::fflush(stdout);
      return;
    }
    std::vector<std::string> lines;
    lines.push_back(std::string(launcher_title));
    auto visible = [&](int id) { return !hidden_.count(id); };
    auto range = [&](int id) {
      auto it = ranges_.find(id);
      return it == ranges_.end() ? std::pair<int, int>{0, 100} : it->second;
    };
    for (int id : {control::status_line, control::detail_line})
      if (visible(id)) lines.push_back("  " + texts_[id]);
    for (int id : {control::overall_bar, control::file_bar})
      if (visible(id)) lines.push_back("  " + bar_text(bars_[id], range(id).first, range(id).second, 40));
    if (visible(control::play_zenith)) {
      auto box = [&](int id, const char* key, const char* name) {
        std::string s = std::string("[") + (checked_.count(id) ? "x" : " ") + "] " + key + " " + name;
        if (disabled_.count(id)) s += " (off)";
        return s;
      };
      auto radio = [&](int id, const char* key, const char* name) {
        return std::string("(") + (checked_.count(id) ? "*" : " ") + ") " + key + " " + name;
      };
      lines.push_back("  Window options: " + box(control::borderless, "b", "Borderless") + "  " +
                      box(control::windowed, "w", "Windowed") + "  " +
                      box(control::double_size, "d", "Double size"));
      lines.push_back("  Language: " + radio(control::english, "e", "English") + "  " +
                      radio(control::spanish, "n", "Espa\xC3\xB1ol"));
      lines.push_back("  z Play Ravenmoor Zenith   s Play Ravenmoor Solstice   r Refresh   q Close");
    }
    std::string out;
    if (drawn_lines_ > 1)
      out += "\033[" + std::to_string(drawn_lines_ - 1) + "F";
    else if (drawn_lines_ == 1)
      out += "\r";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += "\033[2K" + lines[i];
      if (i + 1 < lines.size()) out += "\n";
    }
    out += "\033[J";
    drawn_lines_ = static_cast<int>(lines.size());
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
  }

  const bool interactive_input_;
  const bool interactive_output_;
  std::mutex mutex_;  // the terminal's lock: every write to the screen holds it
  std::map<int, std::string> texts_;
  std::map<int, int> bars_;
  std::map<int, std::pair<int, int>> ranges_;
  std::set<int> hidden_, disabled_, checked_;
  std::map<int, Timer> timers_;
  std::deque<char> input_;
  bool input_ended_ = false;
  bool closed_ = false;
  bool menu_printed_ = false;
  int drawn_lines_ = 0;
  int last_plain_step_ = -1;
  LauncherDlg* dlg_ = nullptr;
  // The thread that made the frontend: the start-up checks show their boxes on it before the window
  // loop runs, and nobody would serve them as a worker's.
  std::thread::id main_thread_ = std::this_thread::get_id();
  std::optional<BoxRequest> worker_box_;
  bool worker_box_done_ = true;
  std::condition_variable box_cv_;
};

}  // namespace

std::unique_ptr<Frontend> make_terminal_frontend() { return std::make_unique<TerminalFrontend>(); }
