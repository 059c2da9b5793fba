#include "apply/zip_archive.h"

// Placeholder: the reader is being written.
std::string clean_member_name(std::string_view name) { return std::string(name); }
std::unique_ptr<ZipArchive> ZipArchive::open(const std::string&) { return nullptr; }
ZipArchive::~ZipArchive() { close(); }
std::int32_t ZipArchive::item_count() const { return count_; }
std::optional<ZipItem> ZipArchive::item(std::int32_t) { return std::nullopt; }
ZipResult ZipArchive::extract(std::int32_t, const std::string&) { return ZipResult::bad_index; }
void ZipArchive::close() {}
