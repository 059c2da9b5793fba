#pragma once
// What the file updater and the self-update share about putting an archive's file in place.
#include <cstdint>
#include <string>

#include "apply/zip_archive.h"
#include "common/file_path.h"
#include "update/worker.h"

// The index of the first file member that lands on file when extracted into destination, or -1.
std::int32_t find_member(ZipArchive& zip, const FilePath& destination, const FilePath& file);

// The words for why an extraction did not succeed.
[[nodiscard]] std::string zip_error_text(ZipError error);

// What an extraction that did not succeed through a fault of the host's archive says of it.
[[nodiscard]] RunProblem extraction_problem(ZipError error, const std::string& file, const std::string& host);

// Records what an extraction that did not succeed says: a fault of the host's archive, or of this
// computer (the file could not be created, written or put in place, in the system's words). False
// for the latter.
[[nodiscard]] bool record_extraction_failure(RunRecord& record, const std::string& host,
                                             const ZipArchive& zip, ZipError error, const std::string& file);
