#include "publish/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "publish/errors.h"
#include "publish/output_files.h"

namespace publish {

namespace {

// The file to execute: program itself when it names a folder, otherwise the first executable of
// that name in PATH. Looked up before the fork, as the child of a threaded process may only make
// async-signal-safe calls.
std::string find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return program;
}

Failure<ChildFailure> not_started(const std::string& program, int error_number) {
  return failure(ChildFailure{ChildFailure::not_started,
                              0,
                              "could not start " + program + ": " + system_error_text(error_number),
                              {}});
}

// The pipes to a child: its standard output and error when they are kept (-1 otherwise), and a pipe
// that the child closes when exec succeeds, so that a program that cannot be run is told apart from
// one that ran and failed.
struct ChildPipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int exec[2] = {-1, -1};

  // 0, or the errno of the pipe that could not be made; then none is left open.
  int open(bool capture_output, bool capture_errors) {
    if ((capture_output && ::pipe2(out, O_CLOEXEC) != 0) ||
        (capture_errors && ::pipe2(err, O_CLOEXEC) != 0) || ::pipe2(exec, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return e;
    }
    return 0;
  }
  void close_all() {
    for (int* fd : {&out[0], &out[1], &err[0], &err[1], &exec[0], &exec[1]}) close_one(*fd);
  }
  static void close_one(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The child's side of the fork: standard input from /dev/null, the kept streams into their pipes,
// the signals as a program expects them, then the program; when it cannot be run, its errno goes
// through the exec pipe. Async-signal-safe calls only.
[[noreturn]] void become_program(pid_t parent, const std::string& file, const std::vector<char*>& argv,
                                 const ChildPipes& p) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
  if (p.out[1] >= 0) ::dup2(p.out[1], STDOUT_FILENO);
  if (p.err[1] >= 0) ::dup2(p.err[1], STDERR_FILENO);
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  ::execv(file.c_str(), argv.data());
  const int e = errno;
  (void)!::write(p.exec[1], &e, sizeof e);
  ::_exit(127);
}

// Whether exec succeeded in the child; when it did not, exec_error is why.
bool program_started(ChildPipes& p, int& exec_error) {
  ssize_t n;
  while ((n = ::read(p.exec[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ChildPipes::close_one(p.exec[0]);
  return n != static_cast<ssize_t>(sizeof exec_error);
}

// Hands the complete lines of errors to error_lines and keeps the rest; at the end, the rest too.
void hand_on_lines(std::string& errors, const std::function<void(const std::string&)>& error_lines,
                   bool at_end) {
  if (!error_lines) return;
  std::size_t start = 0;
  for (std::size_t end; (end = errors.find('\n', start)) != std::string::npos; start = end + 1)
    error_lines(errors.substr(start, end - start));
  errors.erase(0, start);
  if (at_end && !errors.empty()) error_lines(errors);
  if (at_end) errors.clear();
}

// Reads what the child writes until both its streams are closed, then waits for it; asks it to stop
// once cancel becomes true. The wait status.
int gather_until_end(pid_t pid, ChildPipes& p, const std::atomic<bool>* cancel,
                     const std::function<void(const std::string&)>& error_lines, ChildOutput& result,
                     bool& asked_to_stop) {
  int wait_status = 0;
  for (;;) {
    if (cancel && cancel->load() && !asked_to_stop) {
      ::kill(pid, SIGTERM);
      asked_to_stop = true;
    }
    pollfd fds[2];
    std::string* sinks[2];
    nfds_t n_fds = 0;
    if (p.out[0] >= 0) fds[n_fds] = {p.out[0], POLLIN, 0}, sinks[n_fds++] = &result.output;
    if (p.err[0] >= 0) fds[n_fds] = {p.err[0], POLLIN, 0}, sinks[n_fds++] = &result.errors;
    if (n_fds == 0) {
      const pid_t done = ::waitpid(pid, &wait_status, WNOHANG);
      if (done == pid || (done < 0 && errno != EINTR)) break;
      ::usleep(50'000);
      continue;
    }
    if (::poll(fds, n_fds, 100) <= 0) continue;
    for (nfds_t k = 0; k < n_fds; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<std::size_t>(got));
        if (sinks[k] == &result.errors) hand_on_lines(result.errors, error_lines, false);
      } else if (got == 0 || errno != EINTR) {
        ChildPipes::close_one(fds[k].fd == p.out[0] ? p.out[0] : p.err[0]);
      }
    }
  }
  return wait_status;
}

// How a child that ran ended: asked to stop, by a signal, or with its exit status.
ChildResult ended(int wait_status, bool asked_to_stop, ChildOutput result) {
  if (asked_to_stop)
    return failure(ChildFailure{ChildFailure::interrupted, 0, interrupted_words, std::move(result)});
  if (WIFSIGNALED(wait_status)) {
    const int number = WTERMSIG(wait_status);
    return failure(ChildFailure{ChildFailure::signal, number, "ended by signal " + std::to_string(number),
                                std::move(result)});
  }
  const int status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  if (status != 0)
    return failure(ChildFailure{ChildFailure::exit_status, status, "exit status " + std::to_string(status),
                                std::move(result)});
  return result;
}

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      const std::atomic<bool>* cancel,
                      const std::function<void(const std::string&)>& error_lines) {
  const bool capture_errors = capture_output || static_cast<bool>(error_lines);
  const std::string file = find_program(program);
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  ChildPipes pipes;
  if (const int e = pipes.open(capture_output, capture_errors); e != 0) return not_started(program, e);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) become_program(parent, file, argv, pipes);
  for (int* fd : {&pipes.exec[1], &pipes.out[1], &pipes.err[1]}) ChildPipes::close_one(*fd);
  if (pid < 0) {
    const int e = errno;
    pipes.close_all();
    return not_started(program, e);
  }
  int exec_error = 0;
  const bool started = program_started(pipes, exec_error);

  ChildOutput result;
  bool asked_to_stop = false;
  const int wait_status = gather_until_end(pid, pipes, cancel, error_lines, result, asked_to_stop);
  pipes.close_all();
  hand_on_lines(result.errors, error_lines, true);
  // Whatever the wait says, a child that could not be run, or that was asked to stop, ended so.
  if (!started) return not_started(program, exec_error);
  return ended(wait_status, asked_to_stop, std::move(result));
}

}  // namespace publish
