#pragma once
// Bytes done of the bytes to fetch, the speed and the time left of the downloads of one update, as
// the window shows them. Every download thread adds what it got; the text is made here once and
// every frontend only shows it (control::transfer_line).
//
// The figures count the bytes of the game files being brought (the manifest's sizes), so the total
// is known before the first request; a file's share grows with the part of its archive that is in.
//
// Several files download at once, and the file bar (with its label, the detail line) can show only
// one: it follows one file until that file's archive is in, or its download has ended otherwise,
// and then the file that still downloads with the most bytes left.
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "common/display.h"

namespace control {
// Not a control of the dialog template: each frontend puts this text where it has room (the
// terminal on its progress line, GTK below the file bar, Win32 in the title bar).
constexpr int transfer_line = IDC_TRANSFER_LINE;
}  // namespace control

// "512 bytes", "3.4 KB", "12.0 MB", "1.25 GB" (1 KB = 1024 bytes).
std::string byte_text(std::uint64_t bytes);
// "9 s", "2 min 05 s", "1 h 07 min".
std::string duration_text(std::uint64_t seconds);
// The line the window shows. speed < 0: not yet known, no speed and no time left; total 0: unknown,
// no "of" and no time left; a speed of 0 gives no time left either.
std::string transfer_text(std::uint64_t done, std::uint64_t total, double bytes_per_second);

class TransferMeter {
 public:
  using Clock = std::chrono::steady_clock;
  // A file being downloaded, from begin_file to end_file; 0 stands for none.
  using FileId = std::uint64_t;

  // Starts a new count of total bytes (0: unknown). The display, when given, gets the text at most
  // every refresh_interval and an empty text at finish.
  void start(std::uint64_t total, DisplayChannels* display, Clock::time_point now = Clock::now());
  // Adds (or, when a file starts over, takes back) bytes; shows the new text when it is due.
  void add(std::int64_t bytes, Clock::time_point now = Clock::now());
  // The same for bytes of one file's share (of size bytes, the file's own), which the file bar
  // shows when it follows that file.
  void add(std::int64_t bytes, FileId file, Clock::time_point now = Clock::now());
  // A file whose download starts, named label on the detail line. When the bar follows no file, it
  // follows this one from now on.
  FileId begin_file(std::string label, std::uint64_t size, Clock::time_point now = Clock::now());
  // The file's share is now size bytes, and the total changes by as much: a file that comes by its
  // changed chunks counts the bytes it fetches, not the file's.
  void resize_file(FileId file, std::uint64_t size);
  // The file's download has ended, whether its archive is in or not. The bar moves on to the file
  // with the most bytes left, if one still downloads.
  void end_file(FileId file, Clock::time_point now = Clock::now());
  // Empties the line.
  void finish();

  std::string text(Clock::time_point now = Clock::now());
  std::uint64_t done();
  // The file the bar follows (0: none), and where the bar stands for it (0 to 1000).
  FileId followed();
  int followed_position();

  // The speed is what came in over this window, so one slow second does not swing it.
  static constexpr std::chrono::milliseconds smoothing{4000};
  // Nothing is said of the speed before this much time has passed.
  static constexpr std::chrono::milliseconds first_guess{1000};
  static constexpr std::chrono::milliseconds refresh_interval{250};

 private:
  struct File {
    std::string label;
    std::uint64_t size = 0;
    std::int64_t done = 0;
  };
  // What the display is to show, taken under lock_ and written after it, newest only.
  struct Shown {
    DisplayChannels* display = nullptr;
    std::uint64_t sequence = 0;
    bool transfer = false;
    std::string transfer_text;
    bool file = false;
    std::string label;
    int position = 0;
  };
  std::string text_locked(Clock::time_point now);
  void add_locked(std::int64_t bytes, Clock::time_point now);
  // Picks the file with the most bytes left when the bar follows none; true when it picked one.
  bool follow_locked();
  int position_locked(const File& file) const;
  // The text and the followed file when they are due, the followed file also when force_file.
  Shown shown_locked(Clock::time_point now, bool force_file);
  void show(const Shown& shown);
  struct Sample {
    Clock::time_point at;
    std::int64_t done;
  };
  std::mutex lock_;
  std::map<FileId, File> files_;  // those downloading
  FileId next_file_ = 0;
  FileId followed_ = 0;
  std::uint64_t shown_sequence_ = 0;
  std::mutex display_lock_;  // taken after lock_, never before: the display's writes in order
  std::uint64_t written_sequence_ = 0;
  std::uint64_t total_ = 0;
  std::int64_t done_ = 0;
  Clock::time_point started_{};
  Clock::time_point shown_{};
  std::deque<Sample> samples_;
  DisplayChannels* display_ = nullptr;
  bool running_ = false;
};
