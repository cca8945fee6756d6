/*
 * Appends length-prefixed items to a caller's buffer; every encoder ends in encode_text_item, so a
 * change there alters all encodings and whatever was signed or digested over them.
 */
#include "bridge/canonical_encoding.h"

namespace orrivel {
namespace {

void append_length(std::string& buffer, std::uint64_t length) {
  // Highest byte first: length 258 gives six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<char>((length >> shift) & 0xff));
}

}  // namespace

void encode_text_item(std::string& buffer, std::string_view text) {
  append_length(buffer, text.size());
  buffer.append(text);
}

void encode_u32_item(std::string& buffer, std::uint32_t number) { encode_text_item(buffer, std::to_string(number)); }

void encode_u64_item(std::string& buffer, std::uint64_t number) { encode_text_item(buffer, std::to_string(number)); }

void encode_text_list_item(std::string& buffer, const std::vector<std::string>& list) {
  encode_u64_item(buffer, list.size());
  for (const auto& item : list) encode_text_item(buffer, item);
}

void encode_optional_u64_item(std::string& buffer, const std::optional<std::uint64_t>& number) {
  // An absent value is one item, while a present text "none" is two, "some" and "none", so they
  // cannot be confused.
  if (!number) return encode_text_item(buffer, "none");
  encode_text_item(buffer, "some");
  encode_u64_item(buffer, *number);
}

void encode_optional_text_item(std::string& buffer, const std::optional<std::string>& text) {
  if (!text) return encode_text_item(buffer, "none");
  encode_text_item(buffer, "some");
  encode_text_item(buffer, *text);
}

}  // namespace orrivel
