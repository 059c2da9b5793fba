/*
 * Runs a web server for a test by handing shell commands to helper functions in a sourced script.
 * The constructor settles the port, opens up file permissions and starts the server, so
 * `started()` must be checked before the URL is used. The work folder ties the calls together:
 * start, stop, log reading and log clearing all find their server through it.
 */
#pragma once
// nginx on a free loopback port serving a published tree under the main host's base path (the
// build's), stopped when the object goes, also when a test fails.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class NginxHost {
 public:
  // directive: nginx directives for the tree's location ("limit_rate 200k;"), or empty.
  NginxHost(const std::filesystem::path& tree, const std::filesystem::path& work, int port = 0,
            const std::string& directive = "")
      : work_(work), port_(port ? port : free_port()) {
    std::filesystem::create_directories(work_);
    // The parent folder must be open as well, since a server process under another account has to
    // pass through it to reach the work folder.
    std::filesystem::permissions(work_.parent_path(),
                                 std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    std::system(("chmod -R a+rX '" + tree.string() + "' '" + work_.parent_path().string() + "'").c_str());
    // The directive ends up in single quotes inside the double-quoted string that `run` builds, so
    // a `$` or `"` in it needs a backslash and a single quote would end the argument early.
    started_ = run("start_update_host '" + tree.string() + "' " + std::to_string(port_) + " '" +
                   work_.string() + "'" + (directive.empty() ? "" : " '" + directive + "'"));
  }
  ~NginxHost() { run("stop_update_host '" + work_.string() + "'"); }

  bool started() const { return started_; }
  int port() const { return port_; }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + RAVENMOOR_MAIN_BASE_PATH;
  }
  std::string access_log() const {
    std::ifstream in(work_ / "logs" / "access.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void clear_access_log() const {
    std::ofstream(work_ / "logs" / "access.log", std::ios::trunc);
    run("kill -USR1 $(cat '" + work_.string() + "/nginx.pid')");  // reopen the log
  }

  // Port 0 in the zeroed address lets the kernel choose, and `getsockname` reads the choice back.
  // Closing the socket releases the port, so a server can bind it, or a test can use it as an
  // address where nobody listens.
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
  }

 private:
  // Each call is a new bash, so no shell state carries over. The `&&` chain gives true only when
  // sourcing, loading the facts and the command all succeed.
  static bool run(const std::string& command) {
    const std::string line = "bash -c \"source '" RAVENMOOR_SOURCE_DIR
                             "/scripts/lib/update-host.sh' && load_host_facts '" RAVENMOOR_BINARY_DIR
                             "' && " +
                             command + "\"";
    return std::system(line.c_str()) == 0;
  }
  std::filesystem::path work_;
  int port_;
  bool started_ = false;
};
