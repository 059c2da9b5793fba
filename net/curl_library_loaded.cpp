/*
 * Builds the function table at run time: load opens the library, take looks up one function after
 * another, and curl_library keeps the result in a static. Any failure ends the process in
 * cannot_run, so callers never see a partly filled table.
 */
#include "net/curl_library.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/module.h"

namespace {

[[noreturn]] void cannot_run(const std::string& why) {
  std::fprintf(stderr, "ravenmoor launcher: the transfer library cannot be loaded: %s\n", why.c_str());
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush streams, hence the flush
  // before it.
  std::_Exit(127);
}

// Function is deduced from the table's member, so the cast always matches the field being filled.
template <typename Function>
void take(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(platform::library_function(library, name));
  if (!function) cannot_run(std::string("libcurl.so.4 has no ") + name);
}

CurlLibrary load() {
  std::string why;
  void* library = platform::load_system_library("libcurl.so.4", &why);
  if (!library) cannot_run(why);
  CurlLibrary curl{};
  take(library, "curl_global_init", curl.global_init);
  take(library, "curl_easy_init", curl.easy_init);
  take(library, "curl_easy_setopt", curl.easy_setopt);
  take(library, "curl_easy_getinfo", curl.easy_getinfo);
  take(library, "curl_easy_perform", curl.easy_perform);
  take(library, "curl_easy_reset", curl.easy_reset);
  take(library, "curl_easy_cleanup", curl.easy_cleanup);
  take(library, "curl_easy_strerror", curl.easy_strerror);
  take(library, "curl_version", curl.version);
  take(library, "curl_version_info", curl.version_info);
  take(library, "curl_slist_append", curl.slist_append);
  take(library, "curl_slist_free_all", curl.slist_free_all);
  // Runs while the static in curl_library is still being initialised, so no other thread can use
  // the table before libcurl is ready.
  curl.global_init(CURL_GLOBAL_ALL);
  return curl;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary loaded = load();
  return loaded;
}

CURL* new_transfer_handle() { return curl_library().easy_init(); }
