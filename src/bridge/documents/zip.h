// The ZIP reader and writer of the document tools. Both work on bytes in memory. The reader
// bounds everything it inflates and never trusts a recorded size; the writer produces the same
// bytes for the same input (no clock, no host data) and can take an entry of another archive
// over in its stored form, data, dates, attributes and extra fields unchanged.
//
// Failures are plain descriptions (std::string); the document layer turns them into its kinds.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::documents::zip {

inline constexpr std::uint16_t kStored = 0;
inline constexpr std::uint16_t kDeflated = 8;
// 1980-01-01 00:00:00 in MS-DOS form.
inline constexpr std::uint16_t kDosDate1980 = (1 << 5) | 1;
inline constexpr std::uint16_t kDosTime0 = 0;

struct Entry {
  std::string name;
  std::uint16_t version_made_by = 0;
  std::uint16_t version_needed = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint16_t mod_time = 0;
  std::uint16_t mod_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint16_t internal_attributes = 0;
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
  std::string central_extra;
  std::string comment;
  // Where, inside central_extra, the ZIP64 field holding the local header offset sits.
  std::optional<std::size_t> zip64_offset_field;
  // Which sizes came from the ZIP64 field (their 32-bit fields hold all ones).
  bool zip64_uncompressed = false;
  bool zip64_compressed = false;

  bool encrypted() const { return (flags & 1) != 0; }
  // Unix permission bits when the entry was made on Unix and records them.
  std::optional<std::uint32_t> unix_mode() const;
};

// The stored form of an entry: its local header (as it will be written) and compressed data.
struct RawEntry {
  std::string local_header;
  std::string_view data;
};

class Reader {
 public:
  // Reads the end-of-central-directory record (ZIP64 where present) and every central entry.
  // Multi-disk archives are refused. `max_entries` bounds the directory before it is parsed;
  // `too_many` is set (and no entry read) when the archive states more.
  static std::expected<Reader, std::string> open(std::string_view bytes, std::uint64_t max_entries, bool& too_many);

  const std::vector<Entry>& entries() const { return entries_; }
  const Entry* find(std::string_view name) const;

  // The entry's stored form after its local header has been checked; fails for an encrypted
  // entry, a method other than stored or deflated, or a damaged local header.
  std::expected<RawEntry, std::string> raw(const Entry& entry) const;

  // Inflates at most `limit` bytes. Reaching the limit returns what came out (its size tells the
  // caller that the recorded size was false); otherwise the data's CRC-32 and length must match
  // the central directory.
  std::expected<std::string, std::string> read(const Entry& entry, std::uint64_t limit) const;

 private:
  std::string_view bytes_;
  std::vector<Entry> entries_;
};

// Whether an entry can be opened at all (see Reader::raw).
bool openable(const Reader& reader, const Entry& entry);

class Writer {
 public:
  // A new entry made on Unix: its data compressed as `method` says (deflate at level 6).
  std::expected<void, std::string> add(std::string_view name, std::string_view content, std::uint16_t method,
                                       std::uint16_t dos_time, std::uint16_t dos_date, std::uint32_t unix_mode);
  // An entry of another archive in its stored form.
  std::expected<void, std::string> add_raw(const Entry& entry, const RawEntry& raw);
  // Bytes written so far, central directory included.
  std::uint64_t size() const { return out_.size() + central_.size(); }
  // The central directory and its end record; the writer is spent afterwards.
  std::expected<std::string, std::string> finish();

 private:
  std::string out_;
  std::string central_;
  std::uint64_t count_ = 0;
};

}  // namespace orrivel::documents::zip
