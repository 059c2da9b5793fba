#pragma once
// How minizip reads an archive file: through a stream that moves the file only when it reads. minizip
// seeks before nearly every read of its headers, most often to where the file already stands, and
// each seek of a plain stream is a system call: some twenty per archive, for an update of many small
// files as many calls as all its other work on each file.
#include <unzip.h>

#include <string_view>

// Fills functions for unzOpen2_64, which is then given the launcher's path of the archive (not the
// system's spelling of it). Reading only.
void fill_archive_reading_functions(zlib_filefunc64_def& functions);
// Fills functions for unzOpen2_64 that read the archive from bytes (which outlive the archive's
// handle) and ignore the name they are given.
void fill_memory_reading_functions(zlib_filefunc64_def& functions, const std::string_view* bytes);
