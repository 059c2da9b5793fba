#pragma once
// An HTTP server on 127.0.0.1 for the tests of one binary: it listens on a port the system picks,
// starts at first use and runs until the process ends. Each test says how every path it needs is
// answered; a path nobody set is answered 404.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

// How the server answers one path.
struct TestRoute {
  int status = 200;
  std::string content_type = "application/octet-stream";  // empty: no Content-Type header
  std::string body;
  std::string location;  // sent as Location when not empty (give a 3xx status with it)
  // Waits this long before the answer; a reset of the server ends the wait early.
  std::chrono::milliseconds delay{0};
  // Runs on the server's thread before the answer, e.g. to hold it back until the client did something.
  std::function<void()> before_answer;

  // The body can arrive in two parts: the first `split` bytes, then what `then` says. The declared
  // Content-Length is always the whole body.
  enum class Then {
    rest,   // the rest at once
    hold,   // the rest once `hold` has returned (say, when the client has shown what it got)
    cut,    // nothing more: the connection is closed
    stall,  // nothing more until the client gives up (or the server is reset)
  };
  std::size_t split = static_cast<std::size_t>(-1);
  Then then = Then::rest;
  std::function<void()> hold;

  // A body too large to keep: `body` repeated until it is this many bytes long, made while it is
  // sent. 0: the body as it is. Not combined with `split`.
  std::uint64_t repeated_to = 0;
  // Sent in chunks without a Content-Length, so that only the bytes themselves say how long it is.
  bool chunked = false;

  // Validators sent with the answer when not empty. A request whose If-Range names neither gets the
  // whole body with 200, as a web server answers once the file has changed.
  std::string etag, last_modified;
  // Answers a range request with the whole body and 200, as a server without range support does.
  bool ignore_range = false;
};

// What the server saw of one request.
struct SeenRequest {
  std::string path;
  std::string query;     // without "?"
  std::string range;     // the Range header, or empty
  std::string if_range;  // the If-Range header, or empty
};

class TestHttpServer {
 public:
  // https: a certificate for localhost (and 127.0.0.1), made for this process and signed by itself.
  enum class Scheme { http, https };
  explicit TestHttpServer(Scheme scheme = Scheme::http);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" + path, or "https://localhost:PORT" + path.
  std::string url(const std::string& path) const;
  // The certificate in PEM form, for the client's certificate authority file; empty for http.
  const std::string& ca_file() const { return ca_file_; }

  // Answers requests for path (without the query). Requests with a Range header get the route given
  // with set_range when there is one for the path; otherwise a route with status 200 answers
  // "bytes=a-b" with 206 and those bytes, as a web server does.
  void set(const std::string& path, TestRoute route);
  void set_range(const std::string& path, TestRoute route);
  // Forgets every route and every request seen, and ends the waits of answers still held back.
  void reset();

  int requests(const std::string& path) const;
  int total_requests() const;
  std::vector<SeenRequest> seen() const;

 private:
  // Waits for_how_long, or until a reset (or the end of the process) comes first.
  void wait(std::chrono::milliseconds for_how_long, unsigned generation);

  Scheme scheme_;
  std::string ca_file_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread listener_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  unsigned generation_ = 0;  // changes at every reset and at the end
  unsigned jobs_ended_ = 0;  // connections the server has finished with
  std::map<std::string, TestRoute> routes_, range_routes_;
  std::vector<SeenRequest> seen_;
};

// The servers of this test binary.
TestHttpServer& test_server();
TestHttpServer& test_tls_server();

// Writes a certificate of its own, unrelated to the servers', to pem_file: a CA file that makes a
// client refuse the https server.
void write_unrelated_certificate(const std::string& pem_file);
