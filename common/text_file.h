#pragma once
// Text files as the launcher reads and writes them. On disk every line ends with CR LF, whichever
// system wrote the file, so a game folder reads the same from every build; reading accepts LF and
// CR LF alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reads the whole file and folds each CR LF pair into LF. Nothing when it cannot be opened.
std::optional<std::string> read_text_file(const std::string& path);
// Folds each CR LF pair of text into LF, in place; a CR alone stays.
void fold_line_ends(std::string& text);
// Writes text with each LF turned into CR LF, replacing (append == false) or extending the file.
[[nodiscard]] bool write_text_file(const std::string& path, std::string_view text, bool append = false);
// Size of the file in bytes, or nothing when it cannot be opened.
std::optional<unsigned long long> file_byte_size(const std::string& path);

// The leading decimal number of text as the C library's strtol reads it, on 32 bits: leading white
// space, an optional sign, digits up to the first other character; 0 without digits; out-of-range
// values saturate.
std::int32_t parse_int32(const char* text);
// As strtoul on 32 bits: a "-" negates modulo 2^32; out-of-range values give 4294967295.
std::uint32_t parse_uint32(const char* text);
