// ravenmoor-publish: see publish.h for what it writes and command_line.cpp for how it is called.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/connection_log.h"
#include "publish/command_line.h"
#include "publish/names.h"
#include "publish/publish.h"
#include "publish/signing.h"

namespace {

using publish::exit_status_of;
using publish::mebibytes;

// The one flag behind every cancel pointer here: publishing, uploading and auditing all get its
// address in their options. Nothing sets it back to false, so a signal that comes late in
// publishing is still set when the upload of the same run starts.
std::atomic<bool> interrupted{false};

// Does nothing but store to the atomic, because printing or allocating is not allowed in a signal
// handler; the words are printed later, once the cancelled operation has returned its error.
void on_signal(int) { interrupted = true; }

int fail_with(const publish::Error& error, int status) {
  std::fprintf(stderr, "ravenmoor-publish: %s\n", error.words.c_str());
  return status;
}

// Prints each outcome; on a terminal it keeps a progress line at the bottom and leaves unchanged
// files out (they are counted in the summary), so that a large tree stays readable.
class ConsoleListener final : public publish::PublishListener {
 public:
  explicit ConsoleListener(bool terminal) : terminal_(terminal) {
    winsize ws{};
    // Asked for once, so a later resize is not followed. A failed ioctl or a width of 20 or less,
    // such as the 0 of a terminal that does not know its size, keeps the default of 80;
    // draw_progress subtracts 1 from width_, which must not be 0.
    if (terminal_ && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width_ = ws.ws_col;
  }

  void file_done(const publish::FileReport& f) override {
    using publish::Action;
    std::string line;
    switch (f.action) {
      case Action::written:
        line = "wrote    " + f.path + ".zip  (" + std::to_string(f.size) + " bytes -> " +
               std::to_string(f.packed) + (f.stored ? ", stored)" : ")");
        if (f.chunked)
          line += "\n         " + f.path + ".zip.chunks  (" + std::to_string(f.chunks) + " chunks, " +
                  std::to_string(f.chunks_reused) + " as before, " + std::to_string(f.index_size) + " bytes)";
        break;
      case Action::kept:
        if (terminal_) return;
        line = "kept     " + f.path + ".zip  (unchanged)";
        break;
      case Action::removed:
        line = "removed  " + f.path + "  (" + f.note + ")";
        break;
      case Action::skipped:
        line = "skipped  " + f.path + "  (" + f.note + ")";
        break;
    }
    clear_progress();
    std::printf("%s\n", line.c_str());
    if (terminal_) draw_progress();
    std::fflush(stdout);
  }

  // Keeps the newest numbers before deciding whether to draw, since file_done draws from them too.
  // Draws closer than 100 ms apart are dropped, except once files_done reaches files_total, so the
  // last state is not lost to the limit.
  void progress(const publish::Progress& p) override {
    last_ = p;
    const auto now = std::chrono::steady_clock::now();
    if (!terminal_ || (now - drawn_ < std::chrono::milliseconds(100) && p.files_done < p.files_total)) return;
    drawn_ = now;
    draw_progress();
    std::fflush(stdout);
  }

  // To be called before anything else is printed after the run: errors go to stderr and would
  // otherwise be written onto the end of the progress line.
  void finish() {
    clear_progress();
    std::fflush(stdout);
  }

 private:
  void clear_progress() {
    if (terminal_ && shown_) std::printf("\r\033[K");
    shown_ = false;
  }

  void draw_progress() {
    if (!terminal_ || last_.files_total == 0) return;
    // Multiplied before dividing, in whole numbers: 999 of 1000 bytes is 99900 / 1000 = 99, so 100
    // appears only when all bytes are done. A tree of empty files has a total of 0 and shows 100
    // rather than dividing by it.
    const int percent =
        last_.bytes_total ? static_cast<int>(last_.bytes_done * 100 / last_.bytes_total) : 100;
    std::string line = "[" + std::to_string(last_.files_done) + "/" + std::to_string(last_.files_total) +
                       "] " + std::to_string(percent) + "%  " + mebibytes(last_.bytes_done) + " of " +
                       mebibytes(last_.bytes_total) + "  " + last_.current;
    // On 80 columns a line of 95 bytes is cut to 79. A longer line could wrap, and the carriage
    // return reaches only the start of its last row, leaving the rows above behind.
    if (line.size() >= width_) line.resize(width_ - 1);
    std::printf("\r\033[K%s", line.c_str());
    shown_ = true;
  }

  bool terminal_;
  std::size_t width_ = 80;
  bool shown_ = false;
  publish::Progress last_;
  std::chrono::steady_clock::time_point drawn_{};
};

// The host named once, then a line per step of its upload and, below, what rclone says of each
// file and of a long transfer's progress.
class UploadConsole final : public publish::UploadListener {
 public:
  void step(const std::string& remote, publish::UploadStep, const std::string& what) override {
    name(remote);
    std::printf("  %s\n", what.c_str());
    std::fflush(stdout);
  }
  void said(const std::string& remote, const std::string& line) override {
    name(remote);
    std::printf("    %s\n", line.c_str());
    std::fflush(stdout);
  }

 private:
  // Compares with the last host named only: lines for a, a, b, a print a heading three times, so
  // each line stands below its own host.
  void name(const std::string& remote) {
    if (remote == named_) return;
    named_ = remote;
    std::printf("%s\n", remote.c_str());
  }
  std::string named_;
};

// What the upload plan of one host holds, counted: "2 new, 1 replaced, Patch.txt, 3 kept".
std::string plan_counts(const publish::UploadPlan& p) {
  std::string what;
  auto part = [&](std::size_t n, const char* label) {
    if (n) what += (what.empty() ? "" : ", ") + std::to_string(n) + " " + label;
  };
  part(p.direct.size(), "new");
  part(p.replaced.size(), "replaced");
  part(p.statements.size(), p.statements.size() == 1 ? "statement" : "statements");
  if (p.manifest) what += what.empty() ? "Patch.txt" : ", Patch.txt";
  part(p.removed.size(), "removed");
  part(p.kept.size(), "kept");
  return what;
}

// The address of each list tells which label its names get; the last branch is left for the
// statements. Kept files and the manifest are not listed here, they show only in plan_counts.
void print_dry_run_plan(const publish::UploadPlan& p) {
  for (const auto* list : {&p.direct, &p.replaced, &p.statements, &p.removed})
    for (const auto& name : *list)
      std::printf("    %s %s\n",
                  list == &p.direct     ? "new      "
                  : list == &p.replaced ? "replace  "
                  : list == &p.removed  ? "remove   "
                                        : "statement",
                  name.c_str());
}

// A host whose upload failed: where it stopped and what it serves now. Before anything was changed
// there is nothing to finish: the cause is what to mend.
void print_failed_remote(const publish::RemoteReport& r) {
  // The 12 cut off below are the space and the 11 characters of "(unchanged)": "version 7
  // (unchanged)" has 21 characters and leaves the first 9, "version 7".
  std::string state;
  if (r.reached == publish::UploadStep::read)
    state = "nothing it serves was changed";
  else if (r.serves.ends_with("(unchanged)"))
    state = "it still serves " + r.serves.substr(0, r.serves.size() - 12) +
            " with all its archives; run again to finish";
  else
    state = "it serves " + r.serves + "; run again to finish";
  std::printf("  %s: FAILED while %s: %s; %s\n", r.remote.c_str(), publish::step_name(r.reached),
              r.outcome.error().words.c_str(), state.c_str());
}

// Failure comes on two levels: without a report there is nothing to sum up and the status is 1,
// while a failed host has its own outcome in the report and the others are still listed.
int run_upload(const publish::UploadOptions& options) {
  UploadConsole console;
  const auto uploaded = publish::upload(options, &console);
  if (!uploaded) return fail_with(uploaded.error(), 1);
  const publish::UploadReport& report = *uploaded;
  std::printf("upload summary%s:\n", options.dry_run ? " (dry run: nothing was changed)" : "");
  for (const auto& r : report.remotes) {
    if (!r.outcome) {
      print_failed_remote(r);
      continue;
    }
    const publish::UploadPlan& p = r.plan;
    std::printf("  %s: %s; %s%s in %.1f s\n", r.remote.c_str(), r.serves.c_str(),
                p.nothing_to_do() ? "already in sync; " : "", plan_counts(p).c_str(), r.seconds);
    if (options.dry_run) print_dry_run_plan(p);
  }
  std::fflush(stdout);
  return report.outcome ? 0 : exit_status_of(report.outcome.error());
}

// Both ways to an upload, alone or after publishing, get their options here, so that neither runs
// without the cancel flag.
publish::UploadOptions upload_options_of(const publish::CommandLine& cl) {
  publish::UploadOptions options = cl.upload_options;
  options.cancel = &interrupted;
  return options;
}

// Progress of an audit on standard error: a line kept up to date on a terminal, otherwise a line
// per host as it is done.
class AuditConsole final : public publish::AuditListener {
 public:
  explicit AuditConsole(bool terminal) : terminal_(terminal) {}
  // Goes to stderr, which leaves stdout to the report, so that its JSON can be piped.
  void progress(std::size_t done, std::size_t known) override {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - drawn_ < std::chrono::milliseconds(100) && done < known) return;
    drawn_ = now;
    std::fprintf(stderr, "\r\033[Kaudit: %zu of %zu requests", done, known);
  }
  void mirror_done(const publish::MirrorReport& m) override {
    if (terminal_) return;
    std::fprintf(stderr, "audit: %s checked (%zu archives)\n", m.url.c_str(), m.archives);
  }
  void finish() {
    if (terminal_) std::fprintf(stderr, "\r\033[K");
  }

 private:
  bool terminal_;
  std::chrono::steady_clock::time_point drawn_{};
};

// The first Ctrl-C stops the run cleanly (temporary files removed, the old tree left as it was);
// a second one ends the program at once.
void stop_on_first_signal() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  // SA_RESETHAND puts the default action back before the handler runs, which is how a repeated
  // signal ends the program. Without SA_RESTART a blocking system call may return early with EINTR
  // rather than sleep through the signal.
  action.sa_flags = static_cast<int>(SA_RESETHAND);
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Only the public key goes to stdout, so a script can capture it; the advice for a person goes to
// stderr.
int run_new_key(const publish::CommandLine& cl) {
  const auto public_key = publish::write_new_key(cl.key_file);
  if (!public_key) return fail_with(public_key.error(), 1);
  std::printf("%s\n", public_key->c_str());
  std::fprintf(stderr,
               "wrote the key pair to %s (keep it secret); build the launcher with\n"
               "  -DRAVENMOOR_UPDATE_PUBLIC_KEY=%s\n",
               cl.key_file.c_str(), public_key->c_str());
  return 0;
}

// A tree with problems gets one line for each and status 1, so a caller can tell it from the 2 of
// an unreadable key.
int run_verify(const publish::CommandLine& cl) {
  const auto key = publish::read_public_key(cl.public_key);
  if (!key) return fail_with(key.error(), 2);  // what --key names is an argument
  const publish::VerifyReport report = publish::verify_tree(cl.verify_dir, *key, cl.options.channel);
  for (const auto& p : report.problems) std::printf("FAILED %s\n", p.c_str());
  if (report.ok())
    std::printf("verified: %s, version %d, %zu files as signed\n", cl.verify_dir.c_str(), report.version,
                report.files);
  return report.ok() ? 0 : 1;
}

int run_refresh(const publish::CommandLine& cl) {
  const auto key = publish::read_secret_key(cl.options.sign_key);
  if (!key) return fail_with(key.error(), 1);
  const auto expires =
      publish::refresh_statement(cl.refresh_dir, *key, cl.options.channel, cl.options.valid_days);
  if (!expires) return fail_with(expires.error(), 1);
  std::printf("refreshed: %s, the statement now expires on %s\n", cl.refresh_dir.c_str(),
              utc_text(*expires).c_str());
  return 0;
}

int run_audit(const publish::CommandLine& cl) {
  publish::AuditOptions options = cl.audit_options;
  options.cancel = &interrupted;
  AuditConsole console(::isatty(STDERR_FILENO) == 1);
  const auto audited = publish::audit(options, &console);
  // The progress line is erased before either the error or the report is printed, as both may
  // share its terminal.
  console.finish();
  if (!audited) return fail_with(audited.error(), exit_status_of(audited.error()));
  const publish::AuditReport& report = *audited;
  std::fputs((cl.json ? publish::audit_json(report) : publish::audit_text(report)).c_str(), stdout);
  return report.ok ? 0 : 1;
}

void print_publish_summary(const publish::PublishReport& report, int version, double seconds) {
  for (const auto& w : report.warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
  std::uint64_t in = 0, out = 0;
  // Only archives written in this run add to the two sums, so the sizes in the summary are the
  // work of this run and not the size of the tree.
  for (const auto& f : report.files)
    if (f.action == publish::Action::written) in += f.size, out += f.packed;
  std::printf(
      "Patch.txt: launcher.ver %d, %zu files; wrote %zu archives (%s -> %s), kept %zu, removed %zu, "
      "skipped %zu in %.2f s\n",
      version, report.rows, report.paths(publish::Action::written).size(), mebibytes(in).c_str(),
      mebibytes(out).c_str(), report.paths(publish::Action::kept).size(),
      report.paths(publish::Action::removed).size(), report.paths(publish::Action::skipped).size(), seconds);
}

// Publishing, then the upload of what it wrote when remotes are given.
int run_publish(const publish::CommandLine& cl) {
  publish::PublishOptions options = cl.options;
  options.cancel = &interrupted;
  ConsoleListener console(::isatty(STDOUT_FILENO) == 1);
  const auto start = std::chrono::steady_clock::now();
  const auto published = publish::publish(options, &console);
  console.finish();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!published) {
    const publish::Error& error = published.error();
    std::fprintf(stderr, "ravenmoor-publish: %s%s\n", error.words.c_str(),
                 error.interrupted() ? "; nothing was changed" : "");
    return exit_status_of(error);
  }
  print_publish_summary(*published, options.version, seconds);
  if (cl.upload_options.remotes.empty()) return 0;
  // The upload reports errors on stderr, which is not buffered; without this flush the summary
  // could come after them when stdout is a pipe or a file.
  std::fflush(stdout);
  return run_upload(upload_options_of(cl));
}

}  // namespace

// Bad arguments and --help are dealt with before libcurl, the log path or the signal handlers are
// touched, so a mistyped command ends without any set-up.
int main(int argc, char** argv) {
  const auto parsed = publish::parse_command_line(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    std::fprintf(stderr, "ravenmoor-publish: %s\nTry ravenmoor-publish --help.\n",
                 parsed.error().words.c_str());
    return exit_status_of(parsed.error());
  }
  const publish::CommandLine& cl = *parsed;
  if (cl.kind == publish::CommandLine::help) {
    std::fputs(publish::usage_text().c_str(), stdout);
    return 0;
  }
  ConnectionLog::set_path_before_first_use(FilePath("/dev/null"));  // the manifest reader logs
  // Done while the program still has a single thread, as libcurl's global set-up is not
  // thread-safe in every build.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  stop_on_first_signal();
  // No default branch, so that a compiler that checks switches over enums can point out a new kind
  // left unhandled.
  switch (cl.kind) {
    case publish::CommandLine::new_key:
      return run_new_key(cl);
    case publish::CommandLine::verify_tree:
      return run_verify(cl);
    case publish::CommandLine::refresh_statement:
      return run_refresh(cl);
    case publish::CommandLine::audit_hosts:
      return run_audit(cl);
    case publish::CommandLine::upload_tree:
      return run_upload(upload_options_of(cl));
    case publish::CommandLine::run:
      return run_publish(cl);
    case publish::CommandLine::help:
      break;  // answered above, before the process was set up for work
  }
  return 0;
}
