/*
 * Reads and writes ZIP archives held in memory. Reader::open finds the end record at the tail,
 * follows it to the central directory and turns each record there into an Entry. Reader::raw goes
 * from an Entry to its local header and compressed bytes, and Reader::read builds on raw to
 * inflate and verify them. Writer gathers local records in out_ and directory records in central_,
 * and finish joins the two, so it has to come last. An entry passes from one archive to another by
 * handing the result of raw to add_raw. Reader and RawEntry::data are views of the source bytes,
 * which must outlive both.
 */
#include "bridge/documents/zip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <unordered_set>

#include "bridge/text.h"

namespace orrivel::documents::zip {
namespace {

// Signatures are compared as little-endian words: the bytes 50 4b 03 04 read as 0x04034b50.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
// The sizes here cover only the fixed part of each record; names, extra fields and comments follow
// it and are added from their length fields.
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::uint16_t kDataDescriptorFlag = 1 << 3;

// The unsigned casts matter where char is signed: a byte such as 0x80 would otherwise sign-extend
// and fill the upper bits. Nothing here checks bounds, so callers establish first that the bytes
// exist.
std::uint16_t u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16(b, at)) | (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}
std::uint64_t u64(std::string_view b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}
// Overwrites bytes in place, lowest first, and never grows the string; the four bytes at the
// position must already be there.
void set32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
void set64(std::string& out, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Subtracts instead of adding, so huge values read from the archive cannot wrap. With 100 bytes,
// at 90 and n of 2^64-1, the sum would wrap to 89 and pass, while the comparison with 100 - 90 =
// 10 refuses it.
bool fits(std::string_view b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// zlib takes a 32-bit length, so the data goes through in pieces of at most 1 GiB with the running
// CRC carried over; 2.5 GiB takes three calls. Empty data gives 0.
std::uint32_t crc_of(std::string_view data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - done, 1u << 30);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(data.data() + done), static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

// The ZIP64 extended information field replaces, in this order, each of the uncompressed size,
// compressed size and local header offset whose 32-bit field is all ones.
std::expected<void, std::string> apply_zip64_extra(Entry& e, bool usize, bool csize, bool offset) {
  std::string_view extra = e.central_extra;
  std::size_t at = 0;
  // Walks the extra fields by their id and length. Fewer than four bytes left over, or a length
  // that runs past the end, stops the walk, and the ZIP64 field then counts as missing.
  while (at + 4 <= extra.size()) {
    const std::uint16_t id = u16(extra, at);
    const std::uint16_t len = u16(extra, at + 2);
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      std::size_t p = at + 4;
      const std::size_t end = p + len;
      // Each value taken moves p on by eight, so the position of a value depends on which ones
      // precede it. If the field comes first and only the compressed size and offset are flagged,
      // the size is read at 4 and the offset at 12.
      auto take = [&](std::uint64_t& field) -> bool {
        if (p + 8 > end) return false;
        field = u64(extra, p);
        p += 8;
        return true;
      };
      if (usize && !take(e.uncompressed_size)) return std::unexpected("truncated ZIP64 extra field");
      if (csize && !take(e.compressed_size)) return std::unexpected("truncated ZIP64 extra field");
      if (offset) {
        // The position is kept so that Writer::add_raw can patch the new offset into its copy of
        // the extra data.
        e.zip64_offset_field = p;
        if (!take(e.local_header_offset)) return std::unexpected("truncated ZIP64 extra field");
      }
      return {};
    }
    at += 4 + len;
  }
  return std::unexpected("missing ZIP64 extra field");
}

}  // namespace

// The high byte of version_made_by is 3 for Unix, and the upper half of the attributes then holds
// the mode. The file type comes along with the permissions: an entry written by Writer::add with
// 0644 answers 0100644. A mode of zero counts as not recorded.
std::optional<std::uint32_t> Entry::unix_mode() const {
  if ((version_made_by >> 8) != 3) return std::nullopt;
  const std::uint32_t mode = external_attributes >> 16;
  if (mode == 0) return std::nullopt;
  return mode;
}

// The checks run from the outside in: end record, entry limit, directory range, then the single
// records, so no loop or allocation depends on a number that has not been bounded. too_many is
// true only for the entry limit, which lets the caller tell it from a damaged archive.
std::expected<Reader, std::string> Reader::open(std::string_view bytes, std::uint64_t max_entries, bool& too_many) {
  too_many = false;
  if (bytes.size() < kEndSize) return std::unexpected("invalid Zip archive: could not find central directory end");
  // The end record sits within the last 22 + 65535 bytes; the last signature that leaves room
  // for its comment wins.
  std::optional<std::size_t> end_at;
  // In an archive of 100000 bytes the search stops at 100000 - 65557 = 34443; a short one is
  // searched down to 0.
  const std::size_t lowest = bytes.size() > kEndSize + 65535 ? bytes.size() - kEndSize - 65535 : 0;
  // The decrement happens inside the test, so the first position tried is size - 22 and the last
  // is lowest itself. A 22-byte archive starts at 1 and tries exactly position 0, with no unsigned
  // wrap inside the body.
  for (std::size_t at = bytes.size() - kEndSize + 1; at-- > lowest;) {
    if (u32(bytes, at) == kEndSig && at + kEndSize + u16(bytes, at + 20) == bytes.size()) {
      end_at = at;
      break;
    }
  }
  if (!end_at) return std::unexpected("invalid Zip archive: could not find central directory end");
  const std::size_t e = *end_at;
  if (u16(bytes, e + 4) != 0 || u16(bytes, e + 6) != 0 || u16(bytes, e + 8) != u16(bytes, e + 10))
    return std::unexpected("unsupported Zip archive: multi-disk archives are not supported");
  std::uint64_t count = u16(bytes, e + 10);
  std::uint64_t cd_size = u32(bytes, e + 12);
  std::uint64_t cd_offset = u32(bytes, e + 16);
  // All ones in any of the three fields points to the ZIP64 record, whose locator occupies the 20
  // bytes before the end record. Without a locator the values stand as they are and meet the
  // checks below.
  if (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    if (e >= 20 && u32(bytes, e - 20) == kZip64LocatorSig) {
      if (u32(bytes, e - 16) != 0 || u32(bytes, e - 4) > 1)
        return std::unexpected("unsupported Zip archive: multi-disk archives are not supported");
      const std::uint64_t z = u64(bytes, e - 12);
      // The offset is an arbitrary 64-bit number from the file, so the 56 bytes are checked before
      // the first read there.
      if (!fits(bytes, z, 56) || u32(bytes, z) != kZip64EndSig)
        return std::unexpected("invalid Zip archive: invalid ZIP64 end of central directory");
      if (u32(bytes, z + 16) != 0 || u32(bytes, z + 20) != 0 || u64(bytes, z + 24) != u64(bytes, z + 32))
        return std::unexpected("unsupported Zip archive: multi-disk archives are not supported");
      count = u64(bytes, z + 32);
      cd_size = u64(bytes, z + 40);
      cd_offset = u64(bytes, z + 48);
    }
  }
  if (count > max_entries) {
    too_many = true;
    return std::unexpected("too many entries");
  }
  if (!fits(bytes, cd_offset, cd_size))
    return std::unexpected("invalid Zip archive: central directory lies outside the file");
  // Each central record takes at least 46 bytes, so the stated count cannot outgrow the data.
  if (count > cd_size / kCentralSize) return std::unexpected("invalid Zip archive: central directory is truncated");

  Reader reader;
  reader.bytes_ = bytes;
  // Reserving is bounded by now: the count is within max_entries and within what the directory has
  // room for.
  reader.entries_.reserve(static_cast<std::size_t>(count));
  std::uint64_t at = cd_offset;
  const std::uint64_t cd_end = cd_offset + cd_size;
  for (std::uint64_t i = 0; i < count; ++i) {
    // Position at never passes cd_end, which lies within the bytes, so once this test holds the
    // fixed fields can be read without further checks.
    if (at + kCentralSize > cd_end || u32(bytes, at) != kCentralSig)
      return std::unexpected("invalid Zip archive: invalid central directory header");
    Entry entry;
    entry.version_made_by = u16(bytes, at + 4);
    entry.version_needed = u16(bytes, at + 6);
    entry.flags = u16(bytes, at + 8);
    entry.method = u16(bytes, at + 10);
    entry.mod_time = u16(bytes, at + 12);
    entry.mod_date = u16(bytes, at + 14);
    entry.crc32 = u32(bytes, at + 16);
    entry.compressed_size = u32(bytes, at + 20);
    entry.uncompressed_size = u32(bytes, at + 24);
    const std::uint16_t name_len = u16(bytes, at + 28);
    const std::uint16_t extra_len = u16(bytes, at + 30);
    const std::uint16_t comment_len = u16(bytes, at + 32);
    if (u16(bytes, at + 34) != 0 && u16(bytes, at + 34) != 0xffff)
      return std::unexpected("unsupported Zip archive: multi-disk archives are not supported");
    entry.internal_attributes = u16(bytes, at + 36);
    entry.external_attributes = u32(bytes, at + 38);
    entry.local_header_offset = u32(bytes, at + 42);
    // Summed in 64 bits; the three lengths come to 196605 at most.
    const std::uint64_t variable = std::uint64_t{name_len} + extra_len + comment_len;
    if (at + kCentralSize + variable > cd_end)
      return std::unexpected("invalid Zip archive: central directory header is truncated");
    entry.name.assign(bytes.substr(at + kCentralSize, name_len));
    entry.central_extra.assign(bytes.substr(at + kCentralSize + name_len, extra_len));
    entry.comment.assign(bytes.substr(at + kCentralSize + name_len + extra_len, comment_len));
    // Noted before apply_zip64_extra runs, because it overwrites the very fields these tests look
    // at.
    const bool big_u = entry.uncompressed_size == 0xffffffff;
    const bool big_c = entry.compressed_size == 0xffffffff;
    const bool big_o = entry.local_header_offset == 0xffffffff;
    if (big_u || big_c || big_o) {
      entry.zip64_uncompressed = big_u;
      entry.zip64_compressed = big_c;
      if (auto z = apply_zip64_extra(entry, big_u, big_c, big_o); !z)
        return std::unexpected("invalid Zip archive: " + z.error());
    }
    reader.entries_.push_back(std::move(entry));
    at += kCentralSize + variable;
  }
  // Readers disagree on which of two entries of one name counts, and a rewrite would carry the
  // one it read over both: a package part name is unique.
  std::unordered_set<std::string_view> names;
  // The set holds views of the names inside entries_, so it is filled only after the last
  // push_back; a reallocation would leave views of short names dangling.
  names.reserve(reader.entries_.size());
  for (const Entry& e : reader.entries_)
    if (!names.insert(e.name).second) return std::unexpected("invalid Zip archive: duplicate entry " + text::lossy_utf8(e.name));
  return reader;
}

// Compares names byte for byte, case included. Since open refuses duplicates, the first match is
// the only one. The pointer refers into entries_ and is null when no entry has the name.
const Entry* Reader::find(std::string_view name) const {
  for (const Entry& e : entries_)
    if (e.name == name) return &e;
  return nullptr;
}

std::expected<RawEntry, std::string> Reader::raw(const Entry& entry) const {
  if (entry.encrypted()) return std::unexpected("unsupported Zip archive: encrypted files are not supported");
  if (entry.method != kStored && entry.method != kDeflated)
    return std::unexpected("unsupported Zip archive: compression method not supported");
  const std::uint64_t at = entry.local_header_offset;
  if (!fits(bytes_, at, kLocalSize) || u32(bytes_, at) != kLocalSig)
    return std::unexpected("invalid Zip archive: invalid local file header");
  // Name and extra lengths come from the local header, since its extra field may differ in length
  // from the central one. The data length comes from the central directory, because local size
  // fields may be unset when a descriptor follows the data.
  const std::uint64_t header = kLocalSize + u16(bytes_, at + 26) + u16(bytes_, at + 28);
  if (!fits(bytes_, at, header) || !fits(bytes_, at + header, entry.compressed_size))
    return std::unexpected("invalid Zip archive: file data lies outside the archive");
  // Ties the two headers together, so a directory entry cannot hand out data that is stored under
  // another name.
  if (bytes_.substr(at + kLocalSize, u16(bytes_, at + 26)) != entry.name)
    return std::unexpected("invalid Zip archive: local file header names another file");
  RawEntry raw;
  raw.local_header.assign(bytes_.substr(at, header));
  raw.data = bytes_.substr(at + header, entry.compressed_size);
  if ((u16(bytes_, at + 6) & kDataDescriptorFlag) != 0) {
    // The sizes follow the data; the copy carries them in its header instead, so the
    // descriptor can be left behind.
    std::string& h = raw.local_header;
    // Clears bit 3 in the copied header: flags of 0x0808 become 0x0800, stored as the bytes 00 08.
    // Were the bit left set, a reader would look for a descriptor that is not copied.
    h[6] = static_cast<char>(u16(h, 6) & ~kDataDescriptorFlag & 0xff);
    h[7] = static_cast<char>((u16(h, 6) & ~kDataDescriptorFlag) >> 8);
    set32(h, 14, entry.crc32);
    if (entry.compressed_size >= 0xffffffff || entry.uncompressed_size >= 0xffffffff)
      return std::unexpected("unsupported Zip archive: oversized entry with a data descriptor");
    set32(h, 18, static_cast<std::uint32_t>(entry.compressed_size));
    set32(h, 22, static_cast<std::uint32_t>(entry.uncompressed_size));
  }
  return raw;
}

// Says that raw succeeds, not that the contents are intact: nothing is inflated and no CRC is
// compared.
bool openable(const Reader& reader, const Entry& entry) { return reader.raw(entry).has_value(); }

std::expected<std::string, std::string> Reader::read(const Entry& entry, std::uint64_t limit) const {
  auto raw = this->raw(entry);
  if (!raw) return std::unexpected(raw.error());
  std::string out;
  // The recorded size is only a hint for the allocation, capped by limit so that a false one
  // cannot demand more.
  out.reserve(static_cast<std::size_t>(std::min(entry.uncompressed_size, limit)));
  if (entry.method == kStored) {
    out.assign(raw->data.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(raw->data.size(), limit))));
    // Stored data that fills the limit is returned before the size and CRC checks, even when it is
    // exactly that long. With a limit of 100, a 100-byte entry leaves here and a 99-byte one goes
    // on to be checked.
    if (out.size() == limit && raw->data.size() >= limit) return out;
  } else {
    z_stream z{};
    // Negative window bits select raw deflate, the form ZIP stores, without a zlib header or
    // trailer.
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return std::unexpected("inflate could not start");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw->data.data()));
    z.avail_in = static_cast<uInt>(raw->data.size());
    char chunk[65536];
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      z.next_out = reinterpret_cast<Bytef*>(chunk);
      z.avail_out = sizeof chunk;
      rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out == 0)) {
        inflateEnd(&z);
        return std::unexpected(rc == Z_BUF_ERROR ? std::string("invalid Zip archive: compressed data ends early")
                                                 : std::string("invalid Zip archive: corrupt deflate stream"));
      }
      const std::size_t produced = sizeof chunk - z.avail_out;
      const std::uint64_t room = limit - out.size();
      // Output is cut at the limit after each chunk, so no more than one 64 KiB chunk is inflated
      // beyond it. A stream that ends exactly at the limit is complete and still goes through the
      // checks below; one with more to come is returned unverified.
      if (produced >= room) {
        out.append(chunk, static_cast<std::size_t>(room));
        inflateEnd(&z);
        if (produced > room || rc != Z_STREAM_END) return out;
        break;
      }
      out.append(chunk, produced);
    }
    inflateEnd(&z);
  }
  if (out.size() != entry.uncompressed_size)
    return std::unexpected("invalid Zip archive: file size does not match its recorded size");
  if (crc_of(out) != entry.crc32) return std::unexpected("invalid checksum");
  return out;
}

// Every refusal comes before the first append, so a failed call leaves the writer as it was and
// further entries can be added.
std::expected<void, std::string> Writer::add(std::string_view name, std::string_view content, std::uint16_t method,
                                             std::uint16_t dos_time, std::uint16_t dos_date, std::uint32_t unix_mode) {
  std::string data;
  if (method == kDeflated) {
    z_stream z{};
    if (deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      return std::unexpected("deflate could not start");
    // deflateBound gives room for the worst case, which is what lets one deflate call with
    // Z_FINISH complete the stream; the string is then cut to the bytes produced.
    data.resize(deflateBound(&z, content.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    const int rc = deflate(&z, Z_FINISH);
    data.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::unexpected("deflate failed");
  } else if (method == kStored) {
    data.assign(content);
  } else {
    return std::unexpected("unsupported compression method");
  }
  // Sizes of 0xffffffff and above are refused, since all ones in a 32-bit field means that the
  // value is in a ZIP64 field, and none is written here.
  if (name.size() > 0xffff || content.size() >= 0xffffffff || data.size() >= 0xffffffff)
    return std::unexpected("entry too large for the ZIP writer");
  // Bit 11 declares the name to be UTF-8; it is set only when a byte outside ASCII occurs.
  const bool utf8_name = std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; });
  const std::uint16_t flags = utf8_name ? (1 << 11) : 0;
  const std::uint32_t crc = crc_of(content);
  const std::uint64_t offset = out_.size();
  if (offset >= 0xffffffff) return std::unexpected("archive too large for the ZIP writer");

  put32(out_, kLocalSig);
  put16(out_, 20);
  put16(out_, flags);
  put16(out_, method);
  put16(out_, dos_time);
  put16(out_, dos_date);
  put32(out_, crc);
  put32(out_, static_cast<std::uint32_t>(data.size()));
  put32(out_, static_cast<std::uint32_t>(content.size()));
  put16(out_, static_cast<std::uint16_t>(name.size()));
  put16(out_, 0);
  out_.append(name);
  out_.append(data);

  put32(central_, kCentralSig);
  put16(central_, (3 << 8) | 20);
  put16(central_, 20);
  put16(central_, flags);
  put16(central_, method);
  put16(central_, dos_time);
  put16(central_, dos_date);
  put32(central_, crc);
  put32(central_, static_cast<std::uint32_t>(data.size()));
  put32(central_, static_cast<std::uint32_t>(content.size()));
  put16(central_, static_cast<std::uint16_t>(name.size()));
  put16(central_, 0);
  put16(central_, 0);
  put16(central_, 0);
  put16(central_, 0);
  // The upper half takes the regular-file type and the nine permission bits: 0644 gives 0x81a4
  // there. Other mode bits are dropped.
  put32(central_, (0100000u | (unix_mode & 0777)) << 16);
  put32(central_, static_cast<std::uint32_t>(offset));
  central_.append(name);
  ++count_;
  return {};
}

// The two arguments belong together: raw must be the result of Reader::raw for this very entry,
// because the directory record is built from entry while the header and data come from raw.
std::expected<void, std::string> Writer::add_raw(const Entry& entry, const RawEntry& raw) {
  const std::uint64_t offset = out_.size();
  if (offset >= 0xffffffff && !entry.zip64_offset_field) return std::unexpected("archive too large for the ZIP writer");
  out_.append(raw.local_header);
  out_.append(raw.data);

  // Matches the local header, where raw has cleared the same bit.
  const std::uint16_t flags = entry.flags & ~kDataDescriptorFlag;
  std::string extra = entry.central_extra;
  std::uint32_t offset_field = static_cast<std::uint32_t>(offset);
  if (entry.zip64_offset_field) {
    // The new offset goes into the existing ZIP64 slot, so the extra field keeps its length, and
    // the 32-bit field is set to all ones to send readers there.
    set64(extra, *entry.zip64_offset_field, offset);
    offset_field = 0xffffffff;
  }
  // The ZIP64 field keeps describing the sizes it described in the source.
  auto size_field = [](std::uint64_t v, bool zip64) {
    // A reader takes ZIP64 values in sequence according to which 32-bit fields are all ones.
    // Writing a real number for a size that the field also holds would make it read that size as
    // the next value.
    return zip64 || v >= 0xffffffff ? 0xffffffffu : static_cast<std::uint32_t>(v);
  };
  put32(central_, kCentralSig);
  put16(central_, entry.version_made_by);
  put16(central_, entry.version_needed);
  put16(central_, flags);
  put16(central_, entry.method);
  put16(central_, entry.mod_time);
  put16(central_, entry.mod_date);
  put32(central_, entry.crc32);
  put32(central_, size_field(entry.compressed_size, entry.zip64_compressed));
  put32(central_, size_field(entry.uncompressed_size, entry.zip64_uncompressed));
  put16(central_, static_cast<std::uint16_t>(entry.name.size()));
  put16(central_, static_cast<std::uint16_t>(extra.size()));
  put16(central_, static_cast<std::uint16_t>(entry.comment.size()));
  put16(central_, 0);
  put16(central_, entry.internal_attributes);
  put32(central_, entry.external_attributes);
  put32(central_, offset_field);
  central_.append(entry.name);
  central_.append(extra);
  central_.append(entry.comment);
  ++count_;
  return {};
}

std::expected<std::string, std::string> Writer::finish() {
  const std::uint64_t cd_offset = out_.size();
  // These are the limits of the plain end record, as no ZIP64 one is written: 65535 entries would
  // read as the all-ones marker, so 65534 is the most. A refusal leaves the buffers untouched.
  if (count_ >= 0xffff || cd_offset >= 0xffffffff || central_.size() >= 0xffffffff)
    return std::unexpected("archive too large for the ZIP writer");
  // The directory's offset was taken above, before this append moves the end of out_; central_
  // must stay filled until its size has been written.
  out_.append(central_);
  put32(out_, kEndSig);
  put16(out_, 0);
  put16(out_, 0);
  put16(out_, static_cast<std::uint16_t>(count_));
  put16(out_, static_cast<std::uint16_t>(count_));
  put32(out_, static_cast<std::uint32_t>(central_.size()));
  put32(out_, static_cast<std::uint32_t>(cd_offset));
  put16(out_, 0);
  central_.clear();
  return std::move(out_);
}

}  // namespace orrivel::documents::zip
