#pragma once
// What the file updater and the self-update share about putting an archive's file in place.
#include <cstdint>
#include <string>

#include "apply/zip_archive.h"
#include "common/file_path.h"
#include "update/worker.h"

// The index of the first file member that lands on file when extracted into destination, or -1.
std::int32_t find_member(ZipArchive& zip, const FilePath& destination, const FilePath& file);

std::string zip_result_text(ZipResult result);

// What an extraction that did not succeed through a fault of the host's archive says of it.
RunProblem extraction_problem(ZipResult result, const std::string& file, const std::string& host);

// Records what an extraction that did not succeed says: a fault of the host's archive, or of this
// computer (the file could not be created, written or put in place, in the system's words). False
// for the latter.
[[nodiscard]] bool record_extraction_failure(RunRecord& record, const std::string& host,
                                             const ZipArchive& zip, ZipResult result,
                                             const std::string& file);
