#pragma once
// The transfer library's functions, as the launcher calls them. On Linux, libcurl and the thirty-odd
// libraries it brings take some 15 ms to load, more than anything else before the window shows: the
// program is not linked to it but loads it on first use, which a worker does while the window's
// start-up timer runs. The Windows program links it in.
#include <curl/curl.h>

struct CurlLibrary {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL* handle, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* handle, CURLINFO info, ...);
  CURLcode (*easy_perform)(CURL* handle);
  void (*easy_reset)(CURL* handle);
  void (*easy_cleanup)(CURL* handle);
  const char* (*easy_strerror)(CURLcode code);
  char* (*version)();
  curl_version_info_data* (*version_info)(CURLversion stamp);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

// The library's functions, loaded by the first call (others wait for it) and initialised for the
// whole program. A system without the library cannot run the launcher at all: the program ends
// there, with the reason on the error stream and status 127, as when the system's loader misses a
// library.
const CurlLibrary& curl_library();

// A new transfer handle (the default of TransferSettings::create_handle).
CURL* new_transfer_handle();
