// Reports of ThreadSanitizer that are known to be false, for every test binary. Without the
// sanitizer nothing calls this function.

// glibc's mktime and localtime_r share the time-zone state under a lock of the C library's own,
// which ThreadSanitizer does not see; extracting archives on several updater threads (each member's
// MS-DOS time is read as local time) then looks like a race on that state.
extern "C" const char* __tsan_default_suppressions() { return "race:tzset_internal\n"; }
