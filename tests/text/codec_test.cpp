/*
 * Checks the byte-to-text codecs, UUID functions, secret buffer, comparison, zeroing and
 * saturating arithmetic of bridge/codec.h against fixed vectors and round trips. The hex, base64
 * and base32 round trips all draw on sample_inputs, so a length or byte pattern added there
 * reaches each of them. Refusals by the base64 and base32 decoders go through expect_refusals,
 * which pins the exact error text, while hex and UUID parsing signal failure with std::nullopt
 * alone. The tests share no mutable state and depend on no order.
 */
#include "bridge/codec.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace orrivel {
namespace {

using ByteVec = std::vector<std::uint8_t>;

// Converts char to unsigned bytes so that text literals compare directly with decoder output; an
// empty view gives an empty vector.
ByteVec bytes_of(std::string_view s) { return ByteVec(s.begin(), s.end()); }

// Every length from 0 to 40 with varied byte values, so each remainder of every codec's block
// and every trailing-bit position occurs.
std::vector<ByteVec> sample_inputs() {
  std::vector<ByteVec> out;
  for (std::size_t len = 0; len <= 40; ++len) {
    ByteVec v(len);
    // 73 is odd, so no value repeats within one of these vectors, and the length term shifts the
    // starting byte: length 1 starts at 194, while length 4 would start at 281, which the cast
    // reduces to 25.
    for (std::size_t i = 0; i < len; ++i) v[i] = static_cast<std::uint8_t>(i * 73 + len * 29 + 0xA5);
    out.push_back(v);
  }
  // Holds each byte value once. Its 256 bytes leave a remainder of one in both the 3-byte base64
  // block and the 5-byte base32 block.
  ByteVec all(256);
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
  // end.
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  out.push_back(all);
  return out;
}

TEST(Hex, EncodesLowerCaseAndDecodesStrictly) {
  // The explicit length is needed because the first byte is NUL; a view built from the bare
  // literal would be empty.
  EXPECT_EQ(hex_encode(std::string_view("\x00\xff\x10\xab", 4)), "00ff10ab");
  EXPECT_EQ(hex_decode("00FFaB"), (ByteVec{0x00, 0xFF, 0xAB}));
  EXPECT_EQ(hex_decode(""), ByteVec{});
  // "0g", "0x00", "+1" and the two-byte é have even length, so a length check alone would let them
  // through. Signs and prefixes that number parsers accept are refused here.
  for (std::string_view bad : {"0", "abc", "0g", " 00", "00 ", "0x00", "+1", "\xC3\xA9"}) {
    EXPECT_EQ(hex_decode(bad), std::nullopt) << bad;
  }
  for (const auto& v : sample_inputs()) EXPECT_EQ(hex_decode(hex_encode(v)), v);
}

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    std::string_view plain, standard, url, base32;
  };
  // The last row reaches the symbols on which the two base64 alphabets differ: fb ff splits into
  // 111110, 111111 and 1111 plus two zero bits, values 62, 63 and 60, which print as "+/8" or
  // "-_8".
  const Case cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "my"},
      {"fo", "Zm8=", "Zm8", "mzxq"},
      {"foo", "Zm9v", "Zm9v", "mzxw6"},
      {"foob", "Zm9vYg==", "Zm9vYg", "mzxw6yq"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "mzxw6ytb"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "mzxw6ytboi"},
      {"\xfb\xff", "+/8=", "-_8", "7p7q"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plain));
    EXPECT_EQ(base64_encode(c.plain), c.standard);
    EXPECT_EQ(base64url_encode(c.plain), c.url);
    EXPECT_EQ(base32_encode(c.plain), c.base32);
    EXPECT_EQ(base64_decode(c.standard), bytes_of(c.plain));
    EXPECT_EQ(base64url_decode(c.url), bytes_of(c.plain));
    EXPECT_EQ(base32_decode(c.base32), bytes_of(c.plain));
  }
}

TEST(Codecs, RoundTripEveryLength) {
  for (const auto& v : sample_inputs()) {
    SCOPED_TRACE(v.size());
    EXPECT_EQ(base64_decode(base64_encode(v)), v);
    EXPECT_EQ(base64url_decode(base64url_encode(v)), v);
    EXPECT_EQ(base32_decode(base32_encode(v)), v);
    // Stripping the fill turns the padded form into what the unpadded decoder expects: one byte
    // encodes to four characters, two of them '=', and two remain. The empty check keeps back()
    // off an empty string, which the zero-length input produces.
    std::string unpadded = base64_encode(v);
    while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
    EXPECT_EQ(base64_decode_unpadded(unpadded), v);
  }
  // Key, signature and source-id lengths the stored formats fix.
  EXPECT_EQ(base64url_encode(ByteVec(32)).size(), 43u);
  // Without fill the size is the bit count divided by the bits per symbol, rounded up: 512 / 6
  // gives 86, and 128 / 5 below gives 26.
  EXPECT_EQ(base64url_encode(ByteVec(64)).size(), 86u);
  EXPECT_EQ(base32_encode(ByteVec(16)).size(), 26u);
}

// Pairs an input with the complete message expected for it. Symbols in messages are decimal byte
// values and offsets count from zero.
struct Refusal {
  std::string_view text;
  std::string_view message;
};

// Takes the decoder as a function pointer so that one set of checks serves all of them. It must
// return void, because the ASSERT macro inside leaves the function with a bare return.
void expect_refusals(Result<ByteVec> (*decode)(std::string_view), std::initializer_list<Refusal> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    const auto r = decode(c.text);
    // error() is meaningful only on a failed result, so an accepted input ends the helper here.
    // The calling test still goes on to its next statement.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, "decode");
    EXPECT_EQ(r.error().message, c.message);
  }
}

// '=' counts as fill only at the very end, so in "Zg=a" it is reported as a bad symbol. The
// reported length leaves the fill out, which is why "Z===" gives 1. A bad symbol wins over a bad
// length: "Zm 9v" has five characters, yet the space is named.
TEST(Base64, StandardDecoderRequiresCanonicalFill) {
  // Bits of the last symbol that do not fit a whole byte must be zero, so each byte string has one
  // accepted spelling. In "Zh==" the h is 100001 and its low four bits are left over; g, 100000,
  // passes.
  expect_refusals(base64_decode, {
                                     {"Zg", "Invalid padding"},
                                     {"Zg=", "Invalid padding"},
                                     {"Zg===", "Invalid padding"},
                                     {"Zm9v====", "Invalid padding"},
                                     {"Zm8", "Invalid padding"},
                                     {"Zh==", "Invalid last symbol 104, offset 1."},
                                     {"Zm9=", "Invalid last symbol 57, offset 2."},
                                     {"Zm 9v", "Invalid symbol 32, offset 2."},
                                     {"Zm9v\n", "Invalid symbol 10, offset 4."},
                                     {" Zm9v", "Invalid symbol 32, offset 0."},
                                     {"Zg=a", "Invalid symbol 61, offset 2."},
                                     {"Zg==Zg==", "Invalid symbol 61, offset 2."},
                                     {"Zm-_", "Invalid symbol 45, offset 2."},
                                     {"Z===", "Invalid input length: 1"},
                                     {"Zm9vY", "Invalid input length: 5"},
                                     {"=", "Invalid padding"},
                                 });
}

TEST(Base64, UnpaddedDecodersRefuseFillAndForeignAlphabets) {
  EXPECT_EQ(base64_decode_unpadded("Zg"), bytes_of("f"));
  expect_refusals(base64_decode_unpadded, {
                                              {"Zg==", "Invalid padding"},
                                              {"Zm9v=", "Invalid padding"},
                                              {"Zh", "Invalid last symbol 104, offset 1."},
                                              {"-_8", "Invalid symbol 45, offset 0."},
                                          });
  // Bytes outside ASCII are reported unsigned: the first byte of é appears as 195, where a signed
  // char would print -61.
  expect_refusals(base64url_decode, {
                                        {"Zg==", "Invalid padding"},
                                        {"Zg=", "Invalid padding"},
                                        {"+/8", "Invalid symbol 43, offset 0."},
                                        {"Zm9v/w", "Invalid symbol 47, offset 4."},
                                        {"Zh", "Invalid last symbol 104, offset 1."},
                                        {"Zm9", "Invalid last symbol 57, offset 2."},
                                        {"Z", "Invalid input length: 1"},
                                        {"Zm9vY", "Invalid input length: 5"},
                                        {"Zm9v\r", "Invalid symbol 13, offset 4."},
                                        {"Zm9v\xC3\xA9", "Invalid symbol 195, offset 4."},
                                    });
}

TEST(Base32, DecoderTakesEitherCaseAndRefusesFill) {
  EXPECT_EQ(base32_decode("MZXW6YTBOI"), bytes_of("foobar"));
  EXPECT_EQ(base32_decode("MzXw6YtBoI"), bytes_of("foobar"));
  // Lengths leaving 1, 3 or 6 symbols after full groups of eight cannot come from an encoder: 3
  // symbols carry 15 bits, but one byte needs just 2 symbols. In "mz" the z is 11001 and its two
  // leftover bits are not zero, while y, 11000, passes. The digits of the alphabet run from 2 to
  // 7, hence the refusals of 0, 1 and 8.
  expect_refusals(base32_decode, {
                                     {"my======", "Invalid padding"},
                                     {"m", "Invalid input length: 1"},
                                     {"mzx", "Invalid input length: 3"},
                                     {"mzxw6y", "Invalid input length: 6"},
                                     {"mz", "Invalid last symbol 122, offset 1."},
                                     {"mzxw7", "Invalid last symbol 55, offset 4."},
                                     {"m1", "Invalid symbol 49, offset 1."},
                                     {"m0", "Invalid symbol 48, offset 1."},
                                     {"m8", "Invalid symbol 56, offset 1."},
                                     {"my ", "Invalid symbol 32, offset 2."},
                                 });
}

TEST(Uuid, ParsesTheFourStandardForms) {
  const UuidBytes expected = {0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f,
                              0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8};
  // Hex digits may be in either case, and all five spellings must give the same sixteen bytes.
  for (std::string_view good : {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                "67e5504410b1426f9247bb680e5fe0c8", "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}) {
    EXPECT_EQ(parse_uuid(good), expected) << good;
  }
  EXPECT_EQ(format_uuid(expected), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(format_uuid_simple(expected), "67e5504410b1426f9247bb680e5fe0c8");
  // Version and variant are not examined.
  EXPECT_TRUE(parse_uuid("00000000-0000-0000-0000-000000000000").has_value());

  // Braces and the urn prefix are accepted around the hyphenated form only, and the prefix must be
  // lower case even though the digits need not be.
  for (std::string_view bad : {
           "",
           "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
           "67e55044-10b1-426f-9247-bb680e5fe0c88",   // 37 characters
           "67e5504-410b1-426f-9247-bb680e5fe0c8",    // hyphen out of place
           "67e55044-10b1-426f-9247+bb680e5fe0c8",
           "67e55044-10b1-426f-9247-bb680e5fe0cg",
           "67e55044-10b1426f9247bb680e5fe0c8",       // some hyphens only
           "67e55044-10b1426f9247bb680e5fe0c",        // 32 characters with a hyphen
           "{67e5504410b1426f9247bb680e5fe0c8}",      // braces around the simple form
           "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
           "{67e55044-10b1-426f-9247-bb680e5fe0c8",
           "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
           "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
           " 67e55044-10b1-426f-9247-bb680e5fe0c8",
       }) {
    EXPECT_EQ(parse_uuid(bad), std::nullopt) << bad;
  }
}

TEST(Uuid, FreshV4IdentifiersAreCanonicalAndDistinct) {
  // The fixed 4 is the version digit, and [89ab] holds the variant bits 10 in its top two bits.
  // FullMatch anchors both ends, so extra characters fail too.
  const RE2 hyphenated("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // The same two digits without hyphens: 12 + 1 + 3 + 1 + 15 makes 32 characters.
  const RE2 simple("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = uuid_v4();
    ASSERT_TRUE(RE2::FullMatch(id, hyphenated)) << id;
    ASSERT_TRUE(RE2::FullMatch(uuid_v4_simple(), simple));
    const auto parsed = parse_uuid(id);
    ASSERT_TRUE(parsed.has_value());
    // Formatting the parsed bytes must restore the identical text, which ties the generator's
    // spelling to format_uuid.
    EXPECT_EQ(format_uuid(*parsed), id);
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means that no identifier was repeated.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(CtEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ct_equal("", ""));
  EXPECT_TRUE(ct_equal("secret", "secret"));
  EXPECT_FALSE(ct_equal("secret", "secreT"));
  EXPECT_FALSE(ct_equal("secret", "Secret"));
  EXPECT_FALSE(ct_equal("abc", "abcd"));
  EXPECT_FALSE(ct_equal("", "a"));
  // A comparison that stopped at the first NUL would see "a" on both sides and call these equal.
  EXPECT_FALSE(ct_equal(std::string_view("a\0b", 3), std::string_view("a\0c", 3)));
  const ByteVec a{1, 2, 3};
  EXPECT_TRUE(ct_equal(a, ByteVec{1, 2, 3}));
  EXPECT_FALSE(ct_equal(a, ByteVec{1, 2}));
}

TEST(SecretBytes, OwnsHeapBytesAndMovesWithoutCopies) {
  SecretBytes one("k");
  ASSERT_EQ(one.size(), 1u);
  // Even one byte lives outside the object, so a move never leaves a copy behind.
  const auto* object = reinterpret_cast<const std::uint8_t*>(&one);
  EXPECT_TRUE(one.data() < object || one.data() >= object + sizeof(one));

  SecretBytes key(std::string_view("0123456789abcdef0123456789abcdef"));
  // The address is noted before the move, since the equality below proves that the allocation
  // itself was handed over.
  const std::uint8_t* storage = key.data();
  SecretBytes moved(std::move(key));
  EXPECT_EQ(moved.data(), storage);
  EXPECT_EQ(moved.view(), "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(key.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the contract
  EXPECT_EQ(key.data(), nullptr);

  // The target already owns bytes, so this covers move assignment over existing content as well as
  // the transfer.
  SecretBytes target(ByteVec{9, 9});
  target = std::move(moved);
  EXPECT_EQ(target.data(), storage);
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)

  target.clear();
  EXPECT_TRUE(target.empty());
  EXPECT_EQ(target.data(), nullptr);

  // The std::size_t argument is a length, not content: it yields four zero bytes.
  SecretBytes zeros(std::size_t{4});
  EXPECT_EQ(zeros.view(), std::string_view("\0\0\0\0", 4));
  EXPECT_TRUE(SecretBytes().empty());
}

TEST(SecureZero, OverwritesTheRange) {
  std::uint8_t buffer[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // Only indexes 2 to 5 may change; the neighbours on both sides would reveal an overrun.
  secure_zero(buffer + 2, 4);
  const std::uint8_t expected[8] = {1, 2, 0, 0, 0, 0, 7, 8};
  EXPECT_EQ(std::memcmp(buffer, expected, sizeof(buffer)), 0);
  // A null pointer with a zero length must be accepted.
  secure_zero(nullptr, 0);
}

TEST(Saturating, ClampsAtTheBounds) {
  constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t imax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t imin = std::numeric_limits<std::int64_t>::min();
  static_assert(sat_add(umax, std::uint64_t{1}) == umax);  // usable in constant expressions

  struct U {
    std::uint64_t got, want;
  };
  // The products sit on both sides of the limit: 2^32 * 2^32 is 2^64, one above the maximum, and
  // clamps, while 2^32 * 2^31 is 2^63 and stays exact.
  const U unsigned_cases[] = {
      {sat_add(umax, std::uint64_t{1}), umax},
      {sat_add(umax - 1, std::uint64_t{1}), umax},
      {sat_add(std::uint64_t{1}, std::uint64_t{2}), 3},
      {sat_sub(std::uint64_t{0}, std::uint64_t{1}), 0},
      {sat_sub(std::uint64_t{5}, std::uint64_t{5}), 0},
      {sat_sub(umax, std::uint64_t{1}), umax - 1},
      {sat_mul(umax, std::uint64_t{2}), umax},
      {sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), umax},
      {sat_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63},
      {sat_mul(std::uint64_t{0}, umax), 0},
  };
  // The rows carry no name, so the index is what identifies a failing one.
  for (std::size_t i = 0; i < std::size(unsigned_cases); ++i) EXPECT_EQ(unsigned_cases[i].got, unsigned_cases[i].want) << i;

  struct S {
    std::int64_t got, want;
  };
  // The negative range is one larger than the positive: 0 - imin and imin * -1 are both 2^63, one
  // above imax, and clamp to it. Operands of opposite sign cannot overflow in addition, so imax +
  // imin is exactly -1.
  const S signed_cases[] = {
      {sat_add(imax, std::int64_t{1}), imax},
      {sat_add(imin, std::int64_t{-1}), imin},
      {sat_add(imax, imin), -1},
      {sat_sub(imin, std::int64_t{1}), imin},
      {sat_sub(imax, std::int64_t{-1}), imax},
      {sat_sub(std::int64_t{0}, imin), imax},
      {sat_sub(std::int64_t{-1}, imin), imax},
      {sat_mul(imin, std::int64_t{-1}), imax},
      {sat_mul(imax, std::int64_t{2}), imax},
      {sat_mul(imin, std::int64_t{2}), imin},
      {sat_mul(imax, std::int64_t{-2}), imin},
      {sat_mul(std::int64_t{-3}, std::int64_t{4}), -12},
  };
  for (std::size_t i = 0; i < std::size(signed_cases); ++i) EXPECT_EQ(signed_cases[i].got, signed_cases[i].want) << i;
}

}  // namespace
}  // namespace orrivel
