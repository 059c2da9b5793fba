#include "update/chunk_index.h"

#include <charconv>
#include <limits>

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// The most a deflate encoder writes for n bytes it cannot compress: stored blocks of at least 16 KiB
// with 5 bytes of framing each, and the marker of the flush that ends the chunk. Allows four times
// that framing, so encoders with smaller blocks pass too.
constexpr std::uint64_t most_packed_length(std::uint64_t n) { return n + n / 256 + 64; }

std::string numbered(std::size_t line, const std::string& words) {
  return "line " + std::to_string(line) + ": " + words;
}

// Splits text at single spaces; false when there are not exactly count fields or a field is empty.
template <std::size_t count>
bool split_fields(std::string_view line, std::string_view (&fields)[count]) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t space = i + 1 < count ? line.find(' ') : std::string_view::npos;
    if (i + 1 < count && space == std::string_view::npos) return false;
    fields[i] = line.substr(0, space);
    if (fields[i].empty() || (i + 1 == count && fields[i].find(' ') != std::string_view::npos)) return false;
    line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
  }
  return true;
}

Result<std::uint64_t, std::string> number(std::string_view field, std::size_t line) {
  for (const char c : field)
    if (c < '0' || c > '9')
      return failure(numbered(line, "\"" + std::string(field) + "\" is not a decimal number"));
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (error == std::errc::result_out_of_range)
    return failure(numbered(line, std::string(field) + " is too large a number"));
  if (error != std::errc() || end != field.data() + field.size())
    return failure(numbered(line, "\"" + std::string(field) + "\" is not a decimal number"));
  return value;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<ChunkHash, std::string> hash_of(std::string_view field, std::size_t line) {
  ChunkHash hash{};
  if (field.size() != hash.size() * 2)
    return failure(
        numbered(line, "the hash is not " + std::to_string(hash.size() * 2) + " hexadecimal digits"));
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = hex_value(field[2 * i]);
    const int low = hex_value(field[2 * i + 1]);
    if (high < 0 || low < 0)
      return failure(numbered(line, "the hash has a character that is not a hexadecimal digit"));
    hash[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return hash;
}

// Hands out the lines of the text one at a time, without their line ends.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}
  bool at_end() const { return rest_.empty(); }
  std::size_t number() const { return number_; }
  // The next line; false at the end of the text or when the last line has no line end.
  bool next(std::string_view& line) {
    const std::size_t end = rest_.find('\n');
    if (end == std::string_view::npos) return false;
    line = rest_.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(end + 1);
    ++number_;
    return true;
  }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
};

Result<ChunkEntry, std::string> entry_of(std::string_view line, std::size_t at) {
  std::string_view fields[5];
  if (!split_fields(line, fields))
    return failure(numbered(at,
                            "expected five fields (offset, length, compressed offset, compressed length, "
                            "hash) separated by single spaces"));
  ChunkEntry entry;
  std::uint64_t* numbers[] = {&entry.offset, &entry.length, &entry.packed_offset, &entry.packed_length};
  for (std::size_t i = 0; i < 4; ++i) {
    const Result<std::uint64_t, std::string> value = number(fields[i], at);
    if (!value) return failure(value.error());
    *numbers[i] = *value;
  }
  const Result<ChunkHash, std::string> hash = hash_of(fields[4], at);
  if (!hash) return failure(hash.error());
  entry.hash = *hash;
  return entry;
}

// The rules between one chunk and those before it: the chunks tile the file in order, and their
// compressed bytes go forwards without overlapping.
Check check_entry(const ChunkEntry& entry, std::uint64_t file_end, std::uint64_t packed_end, std::size_t at) {
  if (entry.length == 0) return failure(numbered(at, "the chunk is empty"));
  if (entry.length > max_indexed_chunk_length)
    return failure(
        numbered(at, "the chunk is longer than " + std::to_string(max_indexed_chunk_length) + " bytes"));
  if (entry.offset != file_end)
    return failure(numbered(at, "the chunk begins at " + std::to_string(entry.offset) +
                                    ", not where the one before it ends (" + std::to_string(file_end) + ")"));
  if (entry.packed_length == 0) return failure(numbered(at, "the chunk's compressed bytes are empty"));
  if (entry.packed_length > most_packed_length(entry.length))
    return failure(numbered(at, "the chunk's compressed bytes are longer than any deflate encoder makes of " +
                                    std::to_string(entry.length) + " bytes"));
  if (entry.packed_offset < packed_end)
    return failure(
        numbered(at, "the chunk's compressed bytes begin at " + std::to_string(entry.packed_offset) +
                         ", before the end of the ones before (" + std::to_string(packed_end) + ")"));
  if (entry.packed_offset > std::numeric_limits<std::uint64_t>::max() - entry.packed_length)
    return failure(numbered(at, "the chunk's compressed bytes end beyond the largest offset there is"));
  return {};
}

}  // namespace

std::string chunk_hash_text(const ChunkHash& hash) {
  std::string text;
  text.reserve(hash.size() * 2);
  for (const std::uint8_t byte : hash) {
    text += hex_digits[byte >> 4];
    text += hex_digits[byte & 15];
  }
  return text;
}

std::string format_chunk_index(const ChunkIndex& index) {
  std::string text(chunk_index_first_line);
  text += '\n';
  text += std::to_string(index.size) + ' ' + std::to_string(index.chunks.size()) + '\n';
  for (const ChunkEntry& c : index.chunks) {
    text += std::to_string(c.offset) + ' ' + std::to_string(c.length) + ' ' +
            std::to_string(c.packed_offset) + ' ' + std::to_string(c.packed_length) + ' ' +
            chunk_hash_text(c.hash) + '\n';
  }
  return text;
}

Result<ChunkIndex, std::string> parse_chunk_index(std::string_view text) {
  if (text.size() > max_chunk_index_bytes)
    return failure("the chunk index is larger than " + std::to_string(max_chunk_index_bytes) + " bytes");
  if (!text.empty() && text.back() != '\n')
    return failure(std::string("the chunk index does not end with a line end"));
  Lines lines(text);
  std::string_view line;
  const std::string first_words =
      "the chunk index does not begin with \"" + std::string(chunk_index_first_line) + "\"";
  if (!lines.next(line)) return failure(first_words);
  if (line != chunk_index_first_line) {
    constexpr std::string_view name = "ravenmoor-chunks ";
    if (line.starts_with(name))
      return failure("the chunk index is of version \"" + std::string(line.substr(name.size())) +
                     "\", which this launcher cannot read");
    return failure(first_words);
  }

  ChunkIndex index;
  if (!lines.next(line))
    return failure(std::string("the chunk index ends before its line of size and count"));
  std::string_view head[2];
  if (!split_fields(line, head))
    return failure(
        numbered(lines.number(), "expected the file size and the chunk count separated by a single space"));
  const Result<std::uint64_t, std::string> size = number(head[0], lines.number());
  if (!size) return failure(size.error());
  const Result<std::uint64_t, std::string> count = number(head[1], lines.number());
  if (!count) return failure(count.error());
  index.size = *size;

  std::uint64_t file_end = 0;
  std::uint64_t packed_end = 0;
  // Nothing is sized by the count: a huge one runs out of lines after the few there are.
  for (std::uint64_t listed = 0; listed < *count; ++listed) {
    if (!lines.next(line))
      return failure("the chunk index announces " + std::to_string(*count) + " chunks but lists " +
                     std::to_string(listed));
    const Result<ChunkEntry, std::string> entry = entry_of(line, lines.number());
    if (!entry) return failure(entry.error());
    if (Check fits = check_entry(*entry, file_end, packed_end, lines.number()); !fits)
      return failure(fits.error());
    if (entry->length > index.size - file_end)
      return failure(
          numbered(lines.number(), "the chunk ends beyond the file's size of " + std::to_string(index.size)));
    file_end += entry->length;
    packed_end = entry->packed_offset + entry->packed_length;
    index.chunks.push_back(*entry);
  }
  if (!lines.at_end())
    return failure(numbered(lines.number() + 1, "the chunk index goes on after the " +
                                                    std::to_string(*count) + " chunks it announces"));
  if (file_end != index.size)
    return failure("the chunks end at " + std::to_string(file_end) + ", not at the file's size of " +
                   std::to_string(index.size));
  return index;
}

Check check_packed_ranges(const ChunkIndex& index, std::uint64_t begin, std::uint64_t end) {
  for (std::size_t i = 0; i < index.chunks.size(); ++i) {
    const ChunkEntry& c = index.chunks[i];
    if (c.packed_offset < begin || c.packed_offset > end || c.packed_length > end - c.packed_offset)
      return failure("chunk " + std::to_string(i + 1) + "'s compressed bytes [" +
                     std::to_string(c.packed_offset) + ", " +
                     std::to_string(c.packed_offset + c.packed_length) +
                     ") lie outside the member's compressed data [" + std::to_string(begin) + ", " +
                     std::to_string(end) + ")");
  }
  return {};
}
