#include "support/test_http_server.h"

#include <httplib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>

namespace {

// Far longer than any test runs; a stalled answer ends when its test resets the server.
constexpr std::chrono::milliseconds stall_limit{60'000};

// At most this many bytes of a made body go out per write.
constexpr std::size_t made_piece = 64 * 1024;

// Writes the bytes of `pattern` repeated, from offset on, at most length of them and no further than
// total.
bool write_repeated(const std::string& pattern, std::uint64_t total, std::uint64_t offset, std::size_t length,
                    httplib::DataSink& sink) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({length, made_piece, total - offset}));
  std::string piece(n, '\0');
  for (std::size_t i = 0; i < n; ++i) piece[i] = pattern[(offset + i) % pattern.size()];
  return sink.write(piece.data(), piece.size());
}

// A key and a self-signed certificate for localhost and 127.0.0.1, valid for a day. The certificate
// goes to pem_file so that clients can trust it. Clients use the name: curl's Schannel back end
// checks a certificate against a CA file by host name only.
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;

  explicit Certificate(const std::string& pem_file) {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    if (!key || !cert) throw std::runtime_error("no key or certificate for the test server");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    if (!X509_sign(cert, key, EVP_sha256())) throw std::runtime_error("the test certificate was not signed");
    std::FILE* out = std::fopen(pem_file.c_str(), "w");
    if (!out || !PEM_write_X509(out, cert)) throw std::runtime_error("cannot write " + pem_file);
    std::fclose(out);
  }
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The library's thread pool, with every connection's job ordered after the jobs that ended before it
// began. The library builds some of its state (the patterns for Range headers, the set of request
// methods) at first use, and it is not built for ThreadSanitizer, which therefore cannot see that
// state published from one server thread to the next and would call it a race.
class OrderedPool final : public httplib::TaskQueue {
 public:
  OrderedPool(std::size_t threads, std::mutex& mutex, std::condition_variable& ended, unsigned& jobs_ended)
      : pool_(threads), mutex_(mutex), ended_(ended), jobs_ended_(jobs_ended) {}

  void enqueue(std::function<void()> job) override {
    pool_.enqueue([this, job = std::move(job)] {
      { std::lock_guard lock(mutex_); }
      job();
      std::lock_guard lock(mutex_);
      ++jobs_ended_;
      ended_.notify_all();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::mutex& mutex_;
  std::condition_variable& ended_;
  unsigned& jobs_ended_;
};

}  // namespace

TestHttpServer::TestHttpServer(Scheme scheme) : scheme_(scheme) {
  if (scheme == Scheme::https) {
    ca_file_ = (std::filesystem::temp_directory_path() /
                ("ravenmoor-test-ca-" + std::to_string(std::random_device{}()) + ".pem"))
                   .string();
    const Certificate certificate(ca_file_);
    server_ = std::make_unique<httplib::SSLServer>(certificate.cert, certificate.key);
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // Held-back and stalled answers each keep a thread busy; the library's default pool is small.
  server_->new_task_queue = [this] { return new OrderedPool(32, mutex_, wake_, jobs_ended_); };
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    const std::string if_range = req.get_header_value("If-Range");
    bool whole = false;
    const auto q = req.target.find('?');
    TestRoute route;
    unsigned generation = 0;
    bool found = false;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(
          {req.path, q == std::string::npos ? std::string() : req.target.substr(q + 1), range, if_range});
      generation = generation_;
      const TestRoute* chosen = nullptr;
      if (auto it = range_routes_.find(req.path); !range.empty() && it != range_routes_.end())
        chosen = &it->second;
      // A range of a version other than the one the client has is not sent: the whole body is.
      if (chosen && (chosen->ignore_range ||
                     (!if_range.empty() && if_range != chosen->etag && if_range != chosen->last_modified)))
        chosen = nullptr;
      if (auto it = routes_.find(req.path); !chosen && it != routes_.end()) {
        chosen = &it->second;
        whole = !range.empty() && (chosen->ignore_range || (!if_range.empty() && if_range != chosen->etag &&
                                                            if_range != chosen->last_modified));
      }
      if (chosen) {
        route = *chosen;
        found = true;
      }
    }
    if (!found) {
      route.status = 404;
      route.content_type = "text/plain";
      route.body = "not found";
    }
    if (route.delay.count() > 0) wait(route.delay, generation);
    if (route.before_answer) route.before_answer();

    // The library cuts the body to the ranges the request names; a whole answer names none.
    if (whole) const_cast<httplib::Request&>(req).ranges.clear();
    if (!route.etag.empty()) res.set_header("ETag", route.etag);
    if (!route.last_modified.empty()) res.set_header("Last-Modified", route.last_modified);
    // A status of 200 to a range request becomes 206; the library cuts the body to the range.
    res.status = route.status == 200 && !req.ranges.empty() ? 206 : route.status;
    if (!route.location.empty()) res.set_header("Location", route.location);
    if ((route.repeated_to > 0 || route.chunked) && !route.body.empty()) {
      const std::uint64_t total = route.repeated_to > 0 ? route.repeated_to : route.body.size();
      const std::string pattern = route.body;
      if (route.chunked) {
        res.set_chunked_content_provider(route.content_type,
                                         [pattern, total](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset >= total) {
                                             sink.done();
                                             return true;
                                           }
                                           return write_repeated(pattern, total, offset, made_piece, sink);
                                         });
      } else {
        res.set_content_provider(
            static_cast<std::size_t>(total), route.content_type,
            [pattern, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              return write_repeated(pattern, total, offset, length, sink);
            });
      }
      return;
    }
    if (route.split >= route.body.size()) {
      res.body = route.body;
      if (!route.content_type.empty()) res.set_header("Content-Type", route.content_type);
      return;
    }
    res.set_content_provider(
        route.body.size(), route.content_type,
        [this, route, generation](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::size_t end = offset + length;
          if (offset < route.split) {
            const std::size_t upto = std::min(end, route.split);
            return sink.write(route.body.data() + offset, upto - offset);
          }
          switch (route.then) {
            case TestRoute::Then::rest:
              break;
            case TestRoute::Then::hold:
              if (route.hold) route.hold();
              break;
            case TestRoute::Then::cut:
              return false;
            case TestRoute::Then::stall:
              wait(stall_limit, generation);
              return false;
          }
          return sink.write(route.body.data() + offset, end - offset);
        });
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test server found no port on 127.0.0.1");
  listener_ = std::thread([this] { server_->listen_after_bind(); });

  // One request while nothing else runs, so that whatever the library builds at first use is built
  // by a job that has ended before any test's request begins.
  httplib::Client client(url(""));
  if (!ca_file_.empty()) client.set_ca_cert_path(ca_file_.c_str());
  client.Get("/", {{"Range", "bytes=0-0"}});
  client.stop();
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, std::chrono::seconds(10), [&] { return jobs_ended_ > 0; });
  seen_.clear();
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mutex_);
    ++generation_;
  }
  wake_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
  if (!ca_file_.empty()) std::remove(ca_file_.c_str());
}

std::string TestHttpServer::url(const std::string& path) const {
  return (scheme_ == Scheme::https ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) +
         path;
}

void TestHttpServer::set(const std::string& path, TestRoute route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void TestHttpServer::set_range(const std::string& path, TestRoute route) {
  std::lock_guard lock(mutex_);
  range_routes_[path] = std::move(route);
}

void TestHttpServer::reset() {
  {
    std::lock_guard lock(mutex_);
    routes_.clear();
    range_routes_.clear();
    seen_.clear();
    ++generation_;
  }
  wake_.notify_all();
}

int TestHttpServer::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(
      std::count_if(seen_.begin(), seen_.end(), [&](const SeenRequest& r) { return r.path == path; }));
}

int TestHttpServer::total_requests() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(seen_.size());
}

std::vector<SeenRequest> TestHttpServer::seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

void TestHttpServer::wait(std::chrono::milliseconds for_how_long, unsigned generation) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, for_how_long, [&] { return generation_ != generation; });
}

void write_unrelated_certificate(const std::string& pem_file) { const Certificate certificate(pem_file); }

TestHttpServer& test_server() {
  static TestHttpServer server;
  return server;
}

TestHttpServer& test_tls_server() {
  static TestHttpServer server(TestHttpServer::Scheme::https);
  return server;
}
