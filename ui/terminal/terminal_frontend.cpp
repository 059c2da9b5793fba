#include "ui/terminal/terminal_frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/window_layout.h"
#include "common/error_stream.h"
#include "common/transfer_meter.h"
#include "net/connection_log.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Worker threads may write their progress thousands of times a second, and a terminal (or whoever
// reads the pipe) cannot take that: the window's thread draws what they wrote at most this often ...
constexpr auto frame_interval = 100ms;
// ... and a pipe gets at most one line per status line or bar this often. The last state is always
// written before the launcher waits for the player, shows a message box or ends.
constexpr auto plain_line_interval = 250ms;

// The terminal whose keys are read one by one, with its settings as they were found; they are put
// back when the window closes, and on the signals that end the program.
int raw_terminal = -1;
termios saved_termios;
struct sigaction saved_sigint, saved_sigterm;

void restore_terminal() {
  if (raw_terminal >= 0) ::tcsetattr(raw_terminal, TCSANOW, &saved_termios);
}

void on_fatal_signal(int sig) {
  restore_terminal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// True when fd is now in raw mode for the caller, who is then the one to leave it.
bool enter_raw_mode(int fd) {
  if (raw_terminal >= 0 || ::tcgetattr(fd, &saved_termios) != 0) return false;
  raw_terminal = fd;
  termios raw = saved_termios;
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(fd, TCSANOW, &raw);
  struct sigaction fatal {};
  fatal.sa_handler = on_fatal_signal;
  ::sigemptyset(&fatal.sa_mask);
  ::sigaction(SIGINT, &fatal, &saved_sigint);
  ::sigaction(SIGTERM, &fatal, &saved_sigterm);
  return true;
}

void leave_raw_mode() {
  restore_terminal();
  ::sigaction(SIGINT, &saved_sigint, nullptr);
  ::sigaction(SIGTERM, &saved_sigterm, nullptr);
  raw_terminal = -1;
}

void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more; the launcher goes on without its window
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Whether two descriptors write to the same terminal.
bool same_terminal(int a, int b) {
  struct stat sa {
  }, sb{};
  return ::isatty(a) && ::isatty(b) && ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 &&
         sa.st_rdev == sb.st_rdev;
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
  TerminalFrontend(int input, int output, int error_output)
      : in_fd_(input),
        out_fd_(output),
        interactive_input_(::isatty(input) != 0),
        interactive_output_(::isatty(output) != 0),
        takes_reports_(interactive_output_ && same_terminal(output, error_output)),
        main_thread_(std::this_thread::get_id()) {
    for (const TemplateControl& c : window_controls()) {
      if (!c.visible) hidden_.insert(c.id);
      if (!c.enabled) disabled_.insert(c.id);
      if (c.kind == ControlKind::text) texts_[c.id] = c.text;
    }
    // The bar of the template is at its start: a pipe hears of it once it moves.
    plain_[control::overall_bar].shown = plain_state_locked(control::overall_bar);
    raw_mode_ = interactive_input_ && enter_raw_mode(in_fd_);
  }
  ~TerminalFrontend() override { end_raw_mode(); }

  // ---- display channels (any thread): taken into the window's state; the window's thread draws it ----
  void set_control_text(int id, std::string_view text) override {
    std::lock_guard lock(mutex_);
    texts_[id] = std::string(text);
    changed_ = true;
  }
  void set_bar_position(int id, int position) override {
    std::lock_guard lock(mutex_);
    bars_[id] = position;
    changed_ = true;
  }
  void show_control(int id) override {
    std::lock_guard lock(mutex_);
    hidden_.erase(id);
    changed_ = true;
  }

  void message_box(std::string_view text, std::string_view caption, unsigned) override {
    if (std::this_thread::get_id() == main_thread_) return modal_box(std::string(text), std::string(caption));
    // From a worker: the window's loop shows it; only this thread waits. The window stays closable
    // meanwhile, and once it is gone nobody answers any more.
    std::unique_lock lock(mutex_);
    if (window_gone_) return;
    worker_box_ = BoxRequest{std::string(text), std::string(caption)};
    worker_box_done_ = false;
    box_cv_.wait(lock, [&] { return worker_box_done_ || window_gone_; });
  }

  // ---- controls (window thread) ----
  void show(int id, bool visible) override {
    std::lock_guard lock(mutex_);
    // What a pipe has not yet heard of a line is said before the line goes out of view.
    if (!visible && !interactive_output_) write_all(out_fd_, print_plain_lines_locked(true));
    if (visible)
      hidden_.erase(id);
    else
      hidden_.insert(id);
    changed_ = true;
  }
  void enable(int id, bool enabled) override {
    std::lock_guard lock(mutex_);
    if (enabled)
      disabled_.erase(id);
    else
      disabled_.insert(id);
    changed_ = true;
  }
  void set_check(int id, bool checked) override {
    std::lock_guard lock(mutex_);
    if (checked)
      checked_.insert(id);
    else
      checked_.erase(id);
    changed_ = true;
  }
  bool is_checked(int id) override {
    std::lock_guard lock(mutex_);
    return checked_.count(id) != 0;
  }
  void set_bar_range(int id, int low, int high) override {
    std::lock_guard lock(mutex_);
    ranges_[id] = {low, high};
    changed_ = true;
  }
  void start_timer(int id, unsigned milliseconds) override {
    timers_[id] = {std::chrono::milliseconds(milliseconds),
                   Clock::now() + std::chrono::milliseconds(milliseconds)};
  }
  void stop_timer(int id) override { timers_.erase(id); }
  void enable_tooltips() override {}
  void redraw() override {
    std::lock_guard lock(mutex_);
    changed_ = true;
  }
  void bring_to_front() override {}
  void close() override { closed_ = true; }
  void message_box_beside_window(std::string_view text, std::string_view caption, unsigned style) override {
    message_box(text, caption, style);
  }
  // A terminal knows no screen; the game's own window needs a desktop anyway.
  ScreenSize primary_screen_size() override { return {0, 0}; }
  std::function<void()> run_end_waker() override {
    if (wake_->write_end < 0) return {};
    return [pipe = wake_] {
      const char byte = 1;
      (void)!::write(pipe->write_end, &byte, 1);  // a full pipe wakes the window just as well
    };
  }

  void run_modal(LauncherDlg& dlg) override {
    dlg_ = &dlg;
    main_thread_ = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex_);
      window_open_ = true;
    }
    // What the launcher writes to the error stream (the system's words on a file it cannot read)
    // would land in the middle of the drawing and push it down a line: it is drawn above it instead.
    if (takes_reports_)
      take_error_text([this](const std::string& text) {
        std::lock_guard lock(mutex_);
        reports_ += text;
        changed_ = true;
      });
    dlg.OnCreate();
    while (!closed_) {
      serve_worker_box();
      fire_due_timers();
      if (closed_) break;
      // Keys typed while the window was busy act as soon as it takes them, not at the next wait's end.
      take_keys();
      if (closed_) break;
      present(waiting_for_player());
      // Nothing can happen any more: closing waits for nothing.
      if (nothing_left(dlg)) {
        close();
        break;
      }
      read_input(next_wait());
      take_keys();
      if (nothing_left(dlg)) close();
    }
    finish();
    if (takes_reports_) {
      take_error_text({});
      // Taken after the last frame: the window is gone, so they go where they always went.
      std::string late;
      {
        std::lock_guard lock(mutex_);
        late.swap(reports_);
      }
      queue_error_text(std::move(late));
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
  // What a pipe was last told of a status line or bar, and when.
  struct PlainLine {
    std::string shown;
    Clock::time_point at{};
  };

  bool has_timers() const { return !timers_.empty(); }
  bool nothing_left(LauncherDlg& dlg) const {
    return input_ended_ && input_.empty() && !has_timers() && (dlg.ready_view() || dlg.failed());
  }
  // The window takes clicks and no thread of it runs: nothing changes until the player acts.
  bool waiting_for_player() const { return (dlg_->ready_view() && !has_timers()) || dlg_->failed(); }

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

  // Moves what the input has into the queue, waiting at most wait_ms for something to arrive.
  // A worker's end of a run cuts the wait short and makes the timers due.
  void read_input(int wait_ms) {
    pollfd p[2] = {{wake_->read_end, POLLIN, 0}, {in_fd_, POLLIN, 0}};
    const nfds_t watched = input_ended_ ? 1 : 2;
    if (wake_->read_end < 0) {
      if (input_ended_) {
        if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        return;
      }
      p[0].fd = -1;  // poll passes over it
    }
    if (::poll(p, watched, wait_ms) <= 0) return;
    if (p[0].revents & POLLIN) {
      char drained[64];
      while (::read(wake_->read_end, drained, sizeof drained) > 0) {
      }
      const auto now = Clock::now();
      for (auto& [id, t] : timers_) t.due = now;
    }
    if (watched < 2 || !(p[1].revents & (POLLIN | POLLHUP | POLLERR))) return;
    char buf[256];
    const ssize_t n = ::read(in_fd_, buf, sizeof buf);
    if (n <= 0) {
      // A terminal gives 0 bytes when nothing is typed; only a pipe or file truly ends.
      if (n == 0 && !interactive_input_) input_ended_ = true;
      if (n < 0 && errno != EINTR && errno != EAGAIN) input_ended_ = true;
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

  // The close box can be clicked in every view, a running update included. From a terminal the
  // player's q goes ahead of keys still waiting for their turn; in a pipe the letters keep their order.
  bool close_requested() const {
    if (interactive_input_) return std::find(input_.begin(), input_.end(), 'q') != input_.end();
    return !input_.empty() && input_.front() == 'q';
  }

  // Other keys act only where the window would take a click: the ready view.
  void take_keys() {
    while (!closed_) {
      if (close_requested()) return close();
      if (input_.empty()) return;
      if (dlg_->ready_view() && !has_timers()) {
        const char key = input_.front();
        input_.pop_front();
        press(key);
        serve_worker_box();
      } else if (dlg_->failed()) {
        input_.pop_front();  // only closing is left
      } else {
        return;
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
    // The box of a worker has no owner: the window itself can still be closed while it is open.
    modal_box(box.text, box.caption, true);
    if (closed_) return;  // the asker is let go when the window is gone
    std::lock_guard lock(mutex_);
    worker_box_.reset();
    worker_box_done_ = true;
    box_cv_.notify_all();
  }

  // Shows a box and waits for Enter (a line end in a pipe, or its end); other keys wait their turn.
  void modal_box(const std::string& text, const std::string& caption, bool window_closable = false) {
    {
      std::lock_guard lock(mutex_);
      write_all(out_fd_, present_locked(true));
      if (interactive_output_) {
        write_all(out_fd_,
                  "\n\n== " + caption + " ==\n" + text + "\n" + (interactive_input_ ? "[Enter] OK\n" : "\n"));
        drawn_lines_ = 0;  // the window is drawn anew below the box
      } else {
        write_all(out_fd_, "== " + caption + " ==\n" + text + "\n");
      }
    }
    wait_for_answer(window_closable);
    redraw();
  }

  void wait_for_answer(bool window_closable) {
    for (;;) {
      if (window_closable && close_requested()) return close();
      for (auto it = input_.begin(); it != input_.end(); ++it) {
        if (*it == '\n' || *it == '\r') {
          input_.erase(it);
          return;
        }
      }
      if (input_ended_) return;
      read_input(100);
      // Other threads go on writing while the player reads.
      present(false);
    }
  }

  // Written after the lock is let go: the reports above a frame may be long, and a terminal takes
  // them only as fast as the program showing it reads, while other threads go on writing.
  void present(bool now) {
    std::string out;
    {
      std::lock_guard lock(mutex_);
      out = present_locked(now);
    }
    write_all(out_fd_, out);
  }

  // What brings the screen or the pipe up to the window's state: at once when now, otherwise only
  // once the last frame or line is old enough.
  std::string present_locked(bool now) {
    if (!window_open_) return {};  // a box before the window opens shows alone
    if (!interactive_output_) {
      std::string out = print_plain_lines_locked(now);
      if (hidden_.count(control::play_zenith)) {
        menu_printed_ = false;
      } else if (!menu_printed_) {
        menu_printed_ = true;
        out +=
            "ready: z Zenith, s Solstice, r Refresh, w Windowed, b Borderless, d Double size, e English, "
            "n Espa\xC3\xB1ol, q close\n";
      }
      return out;
    }
    const auto time = Clock::now();
    if (!changed_ || (!now && time - last_frame_ < frame_interval)) return {};
    changed_ = false;
    last_frame_ = time;
    return draw_frame_locked();
  }

  // What a pipe is told of a channel: the text of a status line; the tenth the overall bar is in.
  std::string plain_state_locked(int id) {
    if (id != control::overall_bar) return texts_[id];
    return std::to_string(std::min(bars_[id], 1000) / 100);
  }

  std::string print_plain_lines_locked(bool now) {
    const auto time = Clock::now();
    std::string out;
    for (int id :
         {control::status_line, control::detail_line, control::overall_bar, control::transfer_line}) {
      PlainLine& line = plain_[id];
      std::string state = plain_state_locked(id);
      if (state == line.shown) continue;
      // An empty or hidden line is nothing to read; it only makes the next text worth a line again.
      const bool readable = !state.empty() && !hidden_.count(id);
      if (readable && !now && time - line.at < plain_line_interval) continue;
      line.shown = std::move(state);
      if (!readable) continue;
      line.at = time;
      out += (id == control::overall_bar ? bar_text(bars_[id], 0, 1000, 20) : texts_[id]) + "\n";
    }
    return out;
  }

  std::string draw_frame_locked() {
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
    // Bytes, speed and time left of the downloads: beside the file bar, on a line of their own before
    // it shows.
    if (const std::string& transfer = texts_[control::transfer_line]; !transfer.empty()) {
      if (visible(control::file_bar))
        lines.back() += "  " + transfer;
      else
        lines.push_back("  " + transfer);
    }
    if (visible(control::play_zenith)) {
      auto box = [&](int id, const char* key) {
        std::string s =
            std::string("[") + (checked_.count(id) ? "x" : " ") + "] " + key + " " + template_text(id);
        if (disabled_.count(id)) s += " (off)";
        return s;
      };
      auto radio = [&](int id, const char* key) {
        return std::string("(") + (checked_.count(id) ? "*" : " ") + ") " + key + " " + template_text(id);
      };
      auto group = [](int id) { return std::string("  ") + template_text(id) + ": "; };
      auto button = [](int id, const char* key) {
        return std::string(key) + " " + template_text(id) + "   ";
      };
      lines.push_back(group(control::options_group) + box(control::borderless, "b") + "  " +
                      box(control::windowed, "w") + "  " + box(control::double_size, "d"));
      lines.push_back(group(control::language_group) + radio(control::english, "e") + "  " +
                      radio(control::spanish, "n"));
      lines.push_back("  " + button(control::play_zenith, "z") + button(control::play_solstice, "s") +
                      button(control::refresh, "r") + "q Close");
    }
    std::string out;
    if (drawn_lines_ > 1)
      out += "\033[" + std::to_string(drawn_lines_ - 1) + "F";
    else if (drawn_lines_ == 1)
      out += "\r";
    if (!reports_.empty()) {
      // The reports take the frame's place and stay above it, each on lines of its own.
      out += "\033[J" + reports_;
      if (reports_.back() != '\n') out += "\n";
      reports_.clear();
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      out += "\033[2K" + lines[i];
      if (i + 1 < lines.size()) out += "\n";
    }
    out += "\033[J";
    drawn_lines_ = static_cast<int>(lines.size());
    return out;
  }

  // The window has closed: its last state is shown, nothing is drawn after it, a worker waiting for a
  // box goes on, and the terminal is as it was found (the program may end without destructors).
  void finish() {
    std::lock_guard lock(mutex_);
    write_all(out_fd_, present_locked(true));
    if (interactive_output_ && drawn_lines_ > 0) write_all(out_fd_, "\n");
    drawn_lines_ = 0;
    window_open_ = false;
    window_gone_ = true;
    box_cv_.notify_all();
    end_raw_mode();
  }

  void end_raw_mode() {
    if (raw_mode_) leave_raw_mode();
    raw_mode_ = false;
  }

  // Outlives the window: a worker may still call its waker as the program ends.
  struct WakePipe {
    int read_end = -1, write_end = -1;
    WakePipe() {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_end = ends[0];
        write_end = ends[1];
      }
    }
    ~WakePipe() {
      if (read_end >= 0) ::close(read_end);
      if (write_end >= 0) ::close(write_end);
    }
  };
  std::shared_ptr<WakePipe> wake_ = std::make_shared<WakePipe>();
  const int in_fd_;
  const int out_fd_;
  const bool interactive_input_;
  const bool interactive_output_;
  // The error stream shows on the terminal this window is drawn on.
  const bool takes_reports_;
  bool raw_mode_ = false;  // this window put its terminal in raw mode
  std::mutex mutex_;       // the terminal's lock: guards the window's state below, which threads write
  std::map<int, std::string> texts_;
  std::string reports_;  // taken from the error stream, drawn above the next frame
  std::map<int, int> bars_;
  std::map<int, std::pair<int, int>> ranges_;
  std::set<int> hidden_, disabled_, checked_;
  bool changed_ = true;  // since the last frame
  Clock::time_point last_frame_{};
  std::map<int, PlainLine> plain_;
  bool menu_printed_ = false;
  int drawn_lines_ = 0;
  bool window_open_ = false;
  bool window_gone_ = false;
  std::optional<BoxRequest> worker_box_;
  bool worker_box_done_ = true;
  std::condition_variable box_cv_;

  // The window's thread only.
  std::map<int, Timer> timers_;
  std::deque<char> input_;
  bool input_ended_ = false;
  bool closed_ = false;
  LauncherDlg* dlg_ = nullptr;
  std::thread::id main_thread_;
};

}  // namespace

std::unique_ptr<Frontend> make_terminal_frontend() {
  return make_terminal_frontend(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
}

std::unique_ptr<Frontend> make_terminal_frontend(int input, int output, int error_output) {
  return std::make_unique<TerminalFrontend>(input, output, error_output);
}
