/*
 * Finds the archive member that becomes a given file, and turns a failed extraction into a problem
 * for the run's record. Failures to create or write the file count as this computer's; the rest
 * are laid to the host.
 */
#include "apply/extraction.h"

#include "platform/file_system.h"

std::int32_t find_member(ZipArchive& zip, const FilePath& destination, const FilePath& file) {
  for (std::int32_t i = 0; i < zip.item_count(); ++i) {
    const auto item = zip.item(i);
    // An unreadable item is passed over without ending the search. Names are compared after
    // joining: with destination "data", the member "a.pak" matches "data\a.pak".
    if (item && !(item->attributes & platform::attr_folder) &&
        FilePath::joined(destination, FilePath(item->name)).equals(file))
      return i;
  }
  return -1;
}

std::string zip_error_text(ZipError e) {
  switch (e) {
    case ZipError::bad_index:
      return "the member cannot be found";
    case ZipError::cannot_create:
      return "the file cannot be created";
    case ZipError::write_error:
      return "the file cannot be written";
    case ZipError::encrypted:
      return "the member is encrypted";
    case ZipError::damaged:
      return "the member is damaged";
    case ZipError::unsupported:
      return "the member is a link or uses an unknown compression";
    case ZipError::too_large:
      return "the member is larger than the file can be";
    case ZipError::wrong_content:
      return "the member's size or hash is not the one the patch file names";
    case ZipError::not_signed:
      return "the member's SHA-256 is not the one the signed statement names";
  }
  return "unknown result";
}

RunProblem extraction_problem(ZipError e, const std::string& file, const std::string& host) {
  // Whatever is not named here becomes bad_archive, cannot_create and write_error included, so
  // callers must sort those two out first.
  const Fault fault = e == ZipError::not_signed                                  ? Fault::unverified
                      : e == ZipError::wrong_content || e == ZipError::too_large ? Fault::wrong_content
                                                                                 : Fault::bad_archive;
  return {fault, file, host, zip_error_text(e)};
}

bool record_extraction_failure(RunRecord& record, const std::string& host, const ZipArchive& zip, ZipError e,
                               const std::string& file) {
  if (e == ZipError::cannot_create || e == ZipError::write_error) {
    // The host stays empty, since it is not to blame. The system's words come from zip, so it must
    // be the archive whose extraction just failed.
    record.record({Fault::system, file, "", zip_error_text(e) + ": " + zip.system_error()});
    return false;
  }
  record.record(extraction_problem(e, file, host));
  return true;
}
