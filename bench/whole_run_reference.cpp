// The plain programs bench/whole-run measures the launcher against: what the same work costs without
// any of the launcher's care, written the obvious way.
//
//   whole_run_reference update BASE_URL LIST DEST   two threads, each: libcurl to DEST/<path>.zip
//                                                    through a 256 KiB buffer, minizip (not raw) into
//                                                    DEST/<path> in 256 KiB writes, remove the archive
//   whole_run_reference hash LIST DIR               two threads: read() in 256 KiB blocks + MurmurHash3
//   whole_run_reference forget LIST DIR             posix_fadvise(DONTNEED) on every file, for a
//                                                    cold-cache run where dropping the cache is refused
//
// LIST holds one game-relative path per line ("/" separators).
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "update/hash.h"

namespace {

constexpr std::size_t block = 256 * 1024;

std::vector<std::string> read_list(const char* path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

void make_parents(const std::string& path) {
  for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    mkdir(path.substr(0, at).c_str(), 0755);
}

std::size_t to_file(char* data, std::size_t size, std::size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

bool fetch_and_unpack(CURL* curl, const std::string& base, const std::string& dest, const std::string& path,
                      std::vector<char>& buffer) {
  const std::string archive = dest + "/" + path + ".zip";
  make_parents(archive);
  std::FILE* out = std::fopen(archive.c_str(), "wb");
  if (!out) return false;
  std::setvbuf(out, nullptr, _IOFBF, block);
  const std::string url = base + path + ".zip";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  const bool fetched = curl_easy_perform(curl) == CURLE_OK;
  if (std::fclose(out) != 0 || !fetched) return false;

  unzFile zip = unzOpen64(archive.c_str());
  if (!zip) return false;
  bool ok = unzGoToFirstFile(zip) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK;
  if (ok) {
    const int fd = open((dest + "/" + path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ok = fd >= 0;
    for (int got; ok && (got = unzReadCurrentFile(zip, buffer.data(), block)) != 0;)
      ok = got > 0 && write(fd, buffer.data(), static_cast<std::size_t>(got)) == got;
    if (fd >= 0) close(fd);
    ok = unzCloseCurrentFile(zip) == UNZ_OK && ok;
  }
  unzClose(zip);
  unlink(archive.c_str());
  return ok;
}

template <class Work>
bool on_two_threads(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> ok{true};
  auto loop = [&] {
    auto state = work.start();
    for (std::size_t i; ok && (i = next++) < count;)
      if (!work.one(state, i)) ok = false;
    work.end(state);
  };
  std::thread other(loop);
  loop();
  other.join();
  return ok;
}

struct Update {
  std::string base, dest;
  const std::vector<std::string>* paths;
  struct State {
    CURL* curl;
    std::vector<char> buffer;
  };
  State start() { return {curl_easy_init(), std::vector<char>(block)}; }
  bool one(State& s, std::size_t i) { return fetch_and_unpack(s.curl, base, dest, (*paths)[i], s.buffer); }
  void end(State& s) { curl_easy_cleanup(s.curl); }
};

struct Hash {
  std::string dir;
  const std::vector<std::string>* paths;
  std::atomic<std::uint32_t>* combined;
  struct State {
    std::unique_ptr<char[]> buffer;
  };
  State start() { return {std::unique_ptr<char[]>(new char[block])}; }
  bool one(State& s, std::size_t i) {
    const int fd = open((dir + "/" + (*paths)[i]).c_str(), O_RDONLY);
    if (fd < 0) return false;
    Murmur3Stream hash;
    ssize_t got;
    while ((got = read(fd, s.buffer.get(), block)) > 0)
      hash.update(s.buffer.get(), static_cast<std::size_t>(got));
    close(fd);
    *combined ^= hash.finish();
    return got == 0;
  }
  void end(State&) {}
};

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "update" && argc == 5) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto paths = read_list(argv[3]);
    const bool ok = on_two_threads(paths.size(), Update{argv[2], argv[4], &paths});
    curl_global_cleanup();
    return ok ? 0 : 1;
  }
  if (mode == "hash" && argc == 4) {
    const auto paths = read_list(argv[2]);
    std::atomic<std::uint32_t> combined{0};
    const bool ok = on_two_threads(paths.size(), Hash{argv[3], &paths, &combined});
    std::printf("%08X\n", combined.load());
    return ok ? 0 : 1;
  }
  if (mode == "forget" && argc == 4) {
    for (const auto& path : read_list(argv[2])) {
      const int fd = open((std::string(argv[3]) + "/" + path).c_str(), O_RDONLY);
      if (fd < 0) continue;
      fdatasync(fd);
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      close(fd);
    }
    return 0;
  }
  std::fprintf(stderr, "usage: %s update BASE_URL LIST DEST | hash LIST DIR | forget LIST DIR\n", argv[0]);
  return 2;
}
