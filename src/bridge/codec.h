// Byte codecs (hexadecimal, base64, base64url, base32), UUIDs, constant-time comparison, a
// zeroising byte buffer and saturating 64-bit arithmetic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/error.h"

namespace orrivel {

// Lower-case hexadecimal.
std::string hex_encode(std::span<const std::uint8_t> bytes);
std::string hex_encode(std::string_view bytes);
// Even length and hexadecimal digits of either case only; nullopt otherwise.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

// The decoders are strict: one input has one accepted spelling. Their errors have the kind
// "decode" and a message that callers append to their own ("Invalid symbol 32, offset 4.",
// "Invalid padding", "Invalid last symbol 66, offset 2.", "Invalid input length: 5").

// Standard alphabet ("+", "/") with "=" fill to a multiple of four.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
// Requires the canonical fill; refuses white space, other alphabets and non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);
// Standard alphabet without fill: any "=" is refused.
Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text);

// URL-safe alphabet ("-", "_") without fill.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// Refuses "=", the standard alphabet's "+" and "/", and non-zero trailing bits.
Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

// RFC 4648 base32, written in lower case without fill ("abcdefghijklmnopqrstuvwxyz234567").
std::string base32_encode(std::span<const std::uint8_t> bytes);
std::string base32_encode(std::string_view bytes);
// Letters of either case, no fill; refuses "=", lengths no encoding has, non-zero trailing bits.
Result<std::vector<std::uint8_t>> base32_decode(std::string_view text);

using UuidBytes = std::array<std::uint8_t, 16>;

// 16 bytes from the system's secure random source with the version-4 and RFC 4122 variant bits
// set. A failing random source aborts the process: no identifier may ever be predictable.
UuidBytes uuid_v4_bytes();
// 8-4-4-4-12 lower-case hexadecimal, 36 characters.
std::string format_uuid(const UuidBytes& uuid);
// 32 lower-case hexadecimal digits, no hyphens.
std::string format_uuid_simple(const UuidBytes& uuid);
// A fresh random version-4 UUID, hyphenated lower case / 32 digits without hyphens.
std::string uuid_v4();
std::string uuid_v4_simple();
// Accepts the four standard text forms, hexadecimal digits of either case: hyphenated (36),
// simple (32), braced "{hyphenated}" (38) and "urn:uuid:hyphenated" (45, prefix in lower case).
// Any version and variant is accepted.
std::optional<UuidBytes> parse_uuid(std::string_view text);
// Whether `text` is exactly the hyphenated lower-case form format_uuid writes (36 characters), as
// the names this program gives its own files hold it.
bool is_lower_hyphenated_uuid(std::string_view text);

// Constant-time equality of two byte strings: the time depends on the lengths only. Different
// lengths are unequal.
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool ct_equal(std::string_view a, std::string_view b);

// Overwrites memory with zeros in a way the compiler cannot elide.
void secure_zero(void* data, std::size_t size);

// Secret bytes on the heap (never in an inline buffer that a move would copy and leave behind),
// move-only, overwritten with zeros before the memory is released.
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecretBytes(std::size_t size);
  explicit SecretBytes(std::span<const std::uint8_t> bytes);
  explicit SecretBytes(std::string_view bytes);
  ~SecretBytes();

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept;
  SecretBytes& operator=(SecretBytes&& other) noexcept;

  std::uint8_t* data() noexcept { return data_; }
  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_, size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  std::string_view view() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  // Zeroes and releases the bytes; the buffer is empty afterwards.
  void clear() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Saturating arithmetic: a result beyond the type's range is clamped to its nearest bound.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}
constexpr std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}
constexpr std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace orrivel
