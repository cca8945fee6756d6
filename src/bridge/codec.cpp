/*
 * Converts bytes to hexadecimal, base64 and base32 text and back, makes and reads UUIDs, compares
 * bytes in constant time and keeps secrets in a self-wiping heap buffer. The base64, base64url and
 * base32 functions are thin calls into one bit packer, encode_bits, and one strict reader,
 * decode_bits, and differ only in alphabet, bits per symbol, block size and fill. The reverse
 * tables are built at compile time from the same alphabet strings the encoders index, so the two
 * directions cannot drift apart. Malformed text comes back as an error value or nullopt, never as
 * partly decoded bytes.
 */
#include "bridge/codec.h"

#include "bridge/secure_random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <sodium.h>

namespace orrivel {
namespace {

// In each of these alphabets a character's index is its numeric value, so reordering one changes
// the encoded form.
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kBase64Standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kBase64Url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kBase32Lower = "abcdefghijklmnopqrstuvwxyz234567";

using ReverseTable = std::array<std::int8_t, 256>;

// Inverts an alphabet into a table indexed by byte value. With fold_case, a lower-case letter's
// value is stored for its upper-case twin too, so 'b' and 'B' both give 1 in base32.
constexpr ReverseTable reverse_of(std::string_view alphabet, bool fold_case) {
  ReverseTable table{};
  // Zero is the value of the first symbol, so absent bytes need a mark of their own, -1.
  for (auto& v : table) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    const auto c = static_cast<unsigned char>(alphabet[i]);
    table[c] = static_cast<std::int8_t>(i);
    if (fold_case && c >= 'a' && c <= 'z') table[c - 'a' + 'A'] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr ReverseTable kBase64StandardReverse = reverse_of(kBase64Standard, false);
constexpr ReverseTable kBase64UrlReverse = reverse_of(kBase64Url, false);
constexpr ReverseTable kBase32Reverse = reverse_of(kBase32Lower, true);

// A view, not a copy: the result is valid only as long as the storage behind `s`.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::unexpected<ErrorRecord> decode_error(std::string message) { return fail("decode", std::move(message)); }

// `offset` must lie inside `text`. The cast to unsigned char makes fmt print the byte as a number,
// so unprintable input cannot garble the message.
std::unexpected<ErrorRecord> invalid_symbol(std::string_view text, std::size_t offset) {
  return decode_error(fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[offset]), offset));
}

// Encodes `bytes` in groups of `bits` bits per symbol, most significant bit first; a final partial
// group is filled with zero bits. Fill characters, when wanted, make the length a multiple of `block`.
std::string encode_bits(std::span<const std::uint8_t> bytes, std::string_view alphabet, int bits, std::size_t block,
                        bool fill) {
  std::string out;
  // Rounds up to whole symbols and leaves room for the fill: one byte in base64 reserves (8 + 5) /
  // 6 + 4 = 6 characters and uses 4.
  out.reserve((bytes.size() * 8 + bits - 1) / bits + block);
  const std::uint32_t mask = (1u << bits) - 1;
  std::uint32_t buffer = 0;
  int held = 0;
  // For the single byte 0x66 in base64, the top six bits 011001 give 25, 'Z', and two bits, 10,
  // stay held. The final step widens them to 100000, 32, 'g', and the fill completes "Zg==".
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    held += 8;
    while (held >= bits) {
      held -= bits;
      out += alphabet[(buffer >> held) & mask];
    }
    // Drops the bits already written. Fewer than `bits` remain, so the next shift by 8 stays far
    // inside 32 bits.
    buffer &= (1u << held) - 1;
  }
  if (held > 0) out += alphabet[(buffer << (bits - held)) & mask];
  if (fill) {
    while (out.size() % block != 0) out += '=';
  }
  return out;
}

// The strict decoder shared by base64, base64url and base32. Every symbol before the final run
// of "=" must be in the alphabet; a fill run must be exactly the canonical one (and is refused
// outright where the form has none); the unused low bits of the last symbol must be zero, so no
// two texts decode to the same bytes.
Result<std::vector<std::uint8_t>> decode_bits(std::string_view text, const ReverseTable& reverse, int bits,
                                              std::size_t block, bool fill_required) {
  // Only the trailing run of "=" is split off. One further in stays in the data and is refused
  // below, because no alphabet contains it.
  std::size_t data_len = text.size();
  while (data_len > 0 && text[data_len - 1] == '=') --data_len;
  const std::size_t fill_len = text.size() - data_len;
  // Checking every symbol first means a bad symbol is reported ahead of a padding or length error,
  // and lets the decoding loop use the table without testing for -1.
  for (std::size_t i = 0; i < data_len; ++i) {
    if (reverse[static_cast<unsigned char>(text[i])] < 0) return invalid_symbol(text, i);
  }
  if (fill_len > 0 && !fill_required) return decode_error("Invalid padding");

  // A remainder is valid when its symbols carry at least one whole byte and fewer than `bits`
  // spare bits; the others (1 symbol of base64; 1, 3 or 6 of base32) no encoder produces.
  const std::size_t remainder = data_len % block;
  // Two left-over base64 symbols carry 12 bits, one byte and 4 spare, and pass. Three base32
  // symbols carry 15 bits, one byte and 7 spare; 7 is not below 5, so a whole symbol would be
  // superfluous and the length is refused.
  const std::size_t remainder_bits = remainder * bits;
  const std::size_t spare_bits = remainder_bits % 8;
  if (remainder != 0 && (remainder_bits < 8 || spare_bits >= static_cast<std::size_t>(bits))) {
    return decode_error(fmt::format("Invalid input length: {}", data_len));
  }
  // The outer modulo makes the expected fill 0, not `block`, when the data ends on a block
  // boundary. A remainder of 2 in base64 expects exactly 2.
  if (fill_required && fill_len != (block - remainder) % block) return decode_error("Invalid padding");

  std::vector<std::uint8_t> out;
  out.reserve(data_len * bits / 8);
  std::uint32_t buffer = 0;
  int held = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    buffer = (buffer << bits) | static_cast<std::uint32_t>(reverse[static_cast<unsigned char>(text[i])]);
    held += bits;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> held));
      buffer &= (1u << held) - 1;
    }
  }
  // What is still held is the spare bits of the last symbol. "Zh==" would give the same byte as
  // "Zg==", but 'h' is 33, 100001, and leaves 0001 here, so it is refused.
  if (held > 0 && buffer != 0) {
    return decode_error(fmt::format("Invalid last symbol {}, offset {}.",
                                    static_cast<unsigned char>(text[data_len - 1]), data_len - 1));
  }
  return out;
}

// Parses 8-4-4-4-12 hexadecimal digits with hyphens in exactly those places.
std::optional<UuidBytes> parse_hyphenated(std::string_view s) {
  // The length test comes first because the fixed indexes after it rely on it.
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  UuidBytes out{};
  std::size_t byte = 0;
  // Steps one place over a hyphen and two over a digit pair. Every group has an even number of
  // digits, so a pair never straddles a hyphen, s[i + 1] stays in range and exactly 16 bytes are
  // written.
  for (std::size_t i = 0; i < s.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      ++i;
      continue;
    }
    const int hi = hex_value(s[i]);
    const int lo = hex_value(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0x0F];
  }
  return out;
}

std::string hex_encode(std::string_view bytes) { return hex_encode(as_bytes(bytes)); }

std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text) {
  // An even length also keeps text[i + 1] in range below. Empty text is valid and gives an empty
  // vector, not nullopt.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    const int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode_bits(bytes, kBase64Standard, 6, 4, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  return decode_bits(text, kBase64StandardReverse, 6, 4, true);
}

Result<std::vector<std::uint8_t>> base64_decode_unpadded(std::string_view text) {
  return decode_bits(text, kBase64StandardReverse, 6, 4, false);
}

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode_bits(bytes, kBase64Url, 6, 4, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_bits(text, kBase64UrlReverse, 6, 4, false);
}

std::string base32_encode(std::span<const std::uint8_t> bytes) { return encode_bits(bytes, kBase32Lower, 5, 8, false); }
std::string base32_encode(std::string_view bytes) { return base32_encode(as_bytes(bytes)); }

Result<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  return decode_bits(text, kBase32Reverse, 5, 8, false);
}

UuidBytes uuid_v4_bytes() {
  UuidBytes out{};
  secure_random_bytes(out);
  // Byte 6 keeps its low half and gets the version digit 4 on top: 0xAB becomes 0x4B.
  out[6] = static_cast<std::uint8_t>((out[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, so its first digit is 8, 9, a or b: 0xFF becomes 0xBF.
  out[8] = static_cast<std::uint8_t>((out[8] & 0x3F) | 0x80);
  return out;
}

std::string format_uuid(const UuidBytes& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which yields the 8-4-4-4-12 digit groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHexDigits[uuid[i] >> 4];
    out += kHexDigits[uuid[i] & 0x0F];
  }
  return out;
}

std::string format_uuid_simple(const UuidBytes& uuid) { return hex_encode(std::span<const std::uint8_t>(uuid)); }

std::string uuid_v4() { return format_uuid(uuid_v4_bytes()); }
std::string uuid_v4_simple() { return format_uuid_simple(uuid_v4_bytes()); }

bool is_lower_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // The length alone selects the form, so each branch can index and cut without further bounds
  // checks.
  switch (text.size()) {
    case 32: {
      const auto bytes = hex_decode(text);
      if (!bytes) return std::nullopt;
      UuidBytes out{};
      // 32 digits always decode to 16 bytes, exactly the size of `out`.
      std::memcpy(out.data(), bytes->data(), out.size());
      return out;
    }
    case 36:
      return parse_hyphenated(text);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_hyphenated(text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrnPrefix)) return std::nullopt;
      return parse_hyphenated(text.substr(kUrnPrefix.size()));
    default:
      return std::nullopt;
  }
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // The lengths are not secret; the content is compared without an early exit.
  if (a.size() != b.size()) return false;
  // An empty span may hold a null pointer, which should not reach the comparison.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) { return ct_equal(as_bytes(a), as_bytes(b)); }

void secure_zero(void* data, std::size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

// The trailing parentheses zero the new array. Size 0 allocates nothing and leaves data_ null.
SecretBytes::SecretBytes(std::size_t size) : data_(size > 0 ? new std::uint8_t[size]() : nullptr), size_(size) {}

SecretBytes::SecretBytes(std::span<const std::uint8_t> bytes) : SecretBytes(bytes.size()) {
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

SecretBytes::SecretBytes(std::string_view bytes) : SecretBytes(as_bytes(bytes)) {}

SecretBytes::~SecretBytes() { clear(); }

// The source is left null and empty, so its destructor neither wipes nor frees the bytes that now
// belong here.
SecretBytes::SecretBytes(SecretBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  // Without this test a self-move would wipe and free the very bytes it is meant to keep.
  if (this != &other) {
    clear();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

// Wiping must come before delete[] and needs size_ intact. Resetting both members makes a second
// call harmless, such as the destructor's after an explicit clear.
void SecretBytes::clear() noexcept {
  if (data_ != nullptr) {
    sodium_memzero(data_, size_);
    delete[] data_;
  }
  data_ = nullptr;
  size_ = 0;
}

}  // namespace orrivel
