/*
 * Fills the function table from the libcurl linked into the program, initialising libcurl before
 * the table is handed out.
 */
#include "net/curl_library.h"

namespace {

CurlLibrary linked() {
  curl_global_init(CURL_GLOBAL_ALL);
  // Filled by position, so this order must match the members of CurlLibrary.
  return CurlLibrary{curl_global_init,  curl_easy_init,    curl_easy_setopt,  curl_easy_getinfo,
                     curl_easy_perform, curl_easy_reset,   curl_easy_cleanup, curl_easy_strerror,
                     curl_version,      curl_version_info, curl_slist_append, curl_slist_free_all};
}

}  // namespace

const CurlLibrary& curl_library() {
  static const CurlLibrary library = linked();
  return library;
}

CURL* new_transfer_handle() { return curl_library().easy_init(); }
