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

}  // namespace

ChildResult run_child(const std::string& program, const std::vector<std::string>& args, bool capture_output,
                      const std::atomic<bool>* cancel,
                      const std::function<void(const std::string&)>& error_lines) {
  const bool capture_errors = capture_output || static_cast<bool>(error_lines);
  auto not_started = [&](int error_number) {
    return failure(ChildFailure{ChildFailure::not_started,
                                0,
                                "could not start " + program + ": " + system_error_text(error_number),
                                {}});
  };
  const std::string file = find_program(program);
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if ((capture_output && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (capture_errors && ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return not_started(e);
  }
  // A pipe that the child closes when exec succeeds, so that a program that cannot be run is told
  // apart from one that ran and failed.
  int exec_pipe[2];
  if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    const int e = errno;
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return not_started(e);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
    const int null_fd = ::open("/dev/null", O_RDONLY);
    if (null_fd >= 0) ::dup2(null_fd, STDIN_FILENO);
    if (capture_output) ::dup2(out_pipe[1], STDOUT_FILENO);
    if (capture_errors) ::dup2(err_pipe[1], STDERR_FILENO);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::execv(file.c_str(), argv.data());
    const int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(exec_pipe[1]);
  for (int fd : {out_pipe[1], err_pipe[1]})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    const int e = errno;
    ::close(exec_pipe[0]);
    for (int fd : {out_pipe[0], err_pipe[0]})
      if (fd >= 0) ::close(fd);
    return not_started(e);
  }
  int exec_error = 0;
  ssize_t n;
  while ((n = ::read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  ::close(exec_pipe[0]);
  const bool started = n != static_cast<ssize_t>(sizeof exec_error);

  ChildOutput result;
  bool asked_to_stop = false;
  int wait_status = 0;
  auto hand_on_lines = [&](bool at_end) {
    if (!error_lines) return;
    std::size_t start = 0;
    for (std::size_t end; (end = result.errors.find('\n', start)) != std::string::npos; start = end + 1)
      error_lines(result.errors.substr(start, end - start));
    result.errors.erase(0, start);
    if (at_end && !result.errors.empty()) error_lines(result.errors);
    if (at_end) result.errors.clear();
  };
  for (;;) {
    if (cancel && cancel->load() && !asked_to_stop) {
      ::kill(pid, SIGTERM);
      asked_to_stop = true;
    }
    pollfd fds[2];
    std::string* sinks[2];
    nfds_t n_fds = 0;
    if (out_pipe[0] >= 0) fds[n_fds] = {out_pipe[0], POLLIN, 0}, sinks[n_fds++] = &result.output;
    if (err_pipe[0] >= 0) fds[n_fds] = {err_pipe[0], POLLIN, 0}, sinks[n_fds++] = &result.errors;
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
        if (sinks[k] == &result.errors) hand_on_lines(false);
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[k].fd);
        (fds[k].fd == out_pipe[0] ? out_pipe[0] : err_pipe[0]) = -1;
      }
    }
  }
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  hand_on_lines(true);
  // Whatever the wait says, a child that could not be run, or that was asked to stop, ended so.
  if (!started) return not_started(exec_error);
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

}  // namespace publish
