#include "apply/extraction.h"

#include "platform/file_system.h"

std::int32_t find_member(ZipArchive& zip, const FilePath& destination, const FilePath& file) {
  for (std::int32_t i = 0; i < zip.item_count(); ++i) {
    const auto item = zip.item(i);
    if (item && !(item->attributes & platform::attr_folder) &&
        FilePath::joined(destination, FilePath(item->name)).equals(file))
      return i;
  }
  return -1;
}

std::string zip_result_text(ZipResult r) {
  switch (r) {
    case ZipResult::ok:
      return "extracted";
    case ZipResult::bad_index:
      return "the member cannot be found";
    case ZipResult::cannot_create:
      return "the file cannot be created";
    case ZipResult::write_error:
      return "the file cannot be written";
    case ZipResult::encrypted:
      return "the member is encrypted";
    case ZipResult::damaged:
      return "the member is damaged";
    case ZipResult::unsupported:
      return "the member is a link or uses an unknown compression";
    case ZipResult::too_large:
      return "the member is larger than the file can be";
    case ZipResult::wrong_content:
      return "the member's size or hash is not the one the patch file names";
    case ZipResult::not_signed:
      return "the member's SHA-256 is not the one the signed statement names";
  }
  return "unknown result";
}

RunProblem extraction_problem(ZipResult r, const std::string& file, const std::string& host) {
  const Fault fault = r == ZipResult::not_signed                                   ? Fault::unverified
                      : r == ZipResult::wrong_content || r == ZipResult::too_large ? Fault::wrong_content
                                                                                   : Fault::bad_archive;
  return {fault, file, host, zip_result_text(r)};
}

bool record_extraction_failure(RunRecord& record, const std::string& host, const ZipArchive& zip, ZipResult r,
                               const std::string& file) {
  if (r == ZipResult::cannot_create || r == ZipResult::write_error) {
    record.record({Fault::system, file, "", zip_result_text(r) + ": " + zip.system_error()});
    return false;
  }
  record.record(extraction_problem(r, file, host));
  return true;
}
