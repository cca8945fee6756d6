// The one canonical encoding of signed records and list digests: every item is preceded by its
// length as an 8-byte big-endian number, integers are decimal text, optional values are "some"
// followed by the value or "none", lists are their count followed by their items.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel {

void encode_text_item(std::string& buffer, std::string_view text);
// Decimal digits, no sign, no leading zeros.
void encode_u32_item(std::string& buffer, std::uint32_t number);
void encode_u64_item(std::string& buffer, std::uint64_t number);
// The element count as a decimal item, then one text item per element.
void encode_text_list_item(std::string& buffer, const std::vector<std::string>& list);
// Present: the item "some", then the value's item; absent: the single item "none".
void encode_optional_u64_item(std::string& buffer, const std::optional<std::uint64_t>& number);
void encode_optional_text_item(std::string& buffer, const std::optional<std::string>& text);

}  // namespace orrivel
