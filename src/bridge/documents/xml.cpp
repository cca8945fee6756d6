/*
 * Turns XML text into a Document whose nodes, attributes, declarations and namespace URIs sit in
 * vectors and refer to each other by index. After a check of every character, the parser walks the
 * text once, picks a handler by the bytes at pos_, and each handler moves pos_ past what it read
 * and hangs any new node under the innermost open element. Start tags push namespace bindings onto
 * a stack, which unwinds as elements close. Attribute names are views into the input, so the text
 * must outlive the Document. The first failure ends the parse with a reason and a byte offset, and
 * no partial Document is returned.
 */
#include "bridge/documents/xml.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/text.h"

namespace orrivel::documents::xml {
namespace {

// Larger than any real index, so it also serves as the starting value when taking a minimum.
constexpr std::size_t kNoRepeat = static_cast<std::size_t>(-1);

// A key of one of an element's attributes: a namespace index (or a tag) and a name.
using AttributeKey = std::pair<std::uint32_t, std::string_view>;

// Finds, among the keys of one element's attributes, the first in document order that an
// earlier one has. One open-addressing table of entry indices, sized to the element, so an
// element costs what its own attributes cost however large an earlier one was. Names chosen to
// collide could make the probes long: past a budget linear in the count, the keys are sorted
// instead, which finds the same entry.
class RepeatFinder {
 public:
  // Calls key_of repeatedly for the same index, so it must give the same key each time.
  template <class KeyOf>
  std::size_t first(std::size_t count, const KeyOf& key_of) {
    if (count < 2) return kNoRepeat;
    // Doubling keeps the size a power of two, which the mask needs, and at least twice the count,
    // so a probe always meets an empty slot. For 9 keys, 16 is below 18, so the table gets 32
    // slots.
    std::size_t size = 16;
    while (size < 2 * count) size *= 2;
    // Overwrites every slot, so no index from an earlier element is left to match against.
    slots_.assign(size, kNone);
    const std::size_t mask = size - 1;
    // Shared by all keys of the element and spent on each occupied slot that holds a different
    // key. With 10 keys it is 144, and the 145th such step switches to sorting.
    std::size_t budget = 8 * count + 64;
    for (std::size_t i = 0; i < count; ++i) {
      const AttributeKey key = key_of(i);
      // The multiplication spreads the small namespace index over the high bits, so one local name
      // in two namespaces starts at different places. The shift below folds high bits down, since
      // the mask keeps only low ones.
      const std::size_t hash = std::hash<std::string_view>{}(key.second) ^ (key.first * 0x9E3779B97F4A7C15ull);
      for (std::size_t slot = (hash ^ (hash >> 29)) & mask;; slot = (slot + 1) & mask) {
        if (slots_[slot] == kNone) {
          slots_[slot] = static_cast<std::uint32_t>(i);
          break;
        }
        // The keys before i are all distinct and i only grows, so the first match is the earliest
        // repeat in document order.
        if (key_of(slots_[slot]) == key) return i;
        if (budget-- == 0) return first_by_sorting(count, key_of);
      }
    }
    return kNoRepeat;
  }

 private:
  template <class KeyOf>
  std::size_t first_by_sorting(std::size_t count, const KeyOf& key_of) {
    sorted_.clear();
    for (std::size_t i = 0; i < count; ++i) sorted_.push_back({key_of(i), i});
    std::sort(sorted_.begin(), sorted_.end());  // by key, then by position
    std::size_t first = kNoRepeat;
    // Equal keys are now neighbours with rising positions, so the second of each equal pair is a
    // repeat. Keys a, b, b, a sort to a0, a3, b1, b2; the candidates are 3 and 2, and 2 is
    // returned.
    for (std::size_t i = 1; i < sorted_.size(); ++i)
      if (sorted_[i].first == sorted_[i - 1].first) first = std::min(first, sorted_[i].second);
    return first;
  }

  // Both buffers are members so that their memory is reused from one element to the next.
  std::vector<std::uint32_t> slots_;
  std::vector<std::pair<AttributeKey, std::size_t>> sorted_;
};

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// Every byte of a multi-byte UTF-8 character is 0x80 or above, so such names pass without
// decoding. The colon is accepted here and its placement is checked later, when start_tag splits
// the name.
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

// Leaves out the surrogates, 0xFFFE, 0xFFFF and the control characters below 0x20 except tab, line
// feed and carriage return. It applies both to literal characters and to numeric references.
bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

struct OpenElement {
  std::uint32_t node;
  // Size of the binding stack before this element's own declarations; closing the element unwinds
  // to it.
  std::size_t scope_mark;
};

class Parser {
 public:
  Parser(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

  // Can be called once per Parser, because success moves doc_ out.
  std::expected<Document, std::string> run() {
    // Checking the whole input up front lets the handlers copy or skip bytes without looking at
    // their validity again.
    if (auto bad = first_invalid_char()) return fail_at(*bad, "character not allowed in XML");
    // A guess of one node per 8 bytes, capped by the limit: 800 bytes reserve room for up to 116
    // nodes.
    doc_.nodes.reserve(std::min<std::size_t>(limit_, s_.size() / 8 + 16));
    // Node 0 stands for the document itself and is the parent of everything at top level, so it
    // must exist before the first add_node.
    doc_.nodes.push_back(Node{});
    // Skips a UTF-8 byte order mark. Reported offsets still count it.
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    const std::size_t content_start = pos_;
    while (pos_ < s_.size()) {
      std::expected<void, std::string> step;
      // The longer openings are tested before the "<!" they begin with. Near the end of the input
      // compare looks at fewer bytes, so a cut-off "<!-" falls through to invalid markup.
      if (s_[pos_] != '<') {
        step = text();
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        step = comment();
      } else if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
        step = cdata();
      } else if (s_.compare(pos_, 2, "<!") == 0) {
        // With no document type there are no declared entities, which is why decode needs to know
        // only the five built-in names.
        if (s_.compare(pos_, 9, "<!DOCTYPE") == 0) return fail_at(pos_, "document type declarations are not allowed");
        return fail_at(pos_, "invalid markup");
      } else if (s_.compare(pos_, 2, "<?") == 0) {
        // The XML declaration counts as being at the start only directly after any byte order
        // mark; a single space before it is enough to have it refused.
        step = pi(pos_ == content_start);
      } else if (s_.compare(pos_, 2, "</") == 0) {
        step = end_tag();
      } else {
        step = start_tag();
      }
      if (!step) return std::unexpected(step.error());
    }
    if (!open_.empty())
      return fail_at(s_.size(), "unexpected end of document: <" + std::string(doc_.nodes[open_.back().node].qname) +
                                    "> is not closed");
    if (!seen_root_) return fail_at(s_.size(), "the document has no root element");
    return std::move(doc_);
  }

 private:
  // Returns the error alone, which converts to each handler's result type whatever its success
  // value is.
  std::unexpected<std::string> fail_at(std::size_t at, std::string what) const {
    return std::unexpected(what + " at byte " + std::to_string(at));
  }

  std::optional<std::size_t> first_invalid_char() const {
    std::size_t i = 0;
    while (i < s_.size()) {
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c < 0x80) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return i;
        ++i;
        continue;
      }
      // decode_next moves i on, so the start of the character is kept for the report.
      const std::size_t at = i;
      if (!is_xml_char(text::decode_next(s_, i))) return at;
    }
    return std::nullopt;
  }

  std::expected<std::uint32_t, std::string> add_node(NodeKind kind, std::size_t start) {
    // The size includes node 0, so a limit of 3 leaves room for two parsed nodes.
    if (doc_.nodes.size() >= limit_)
      return fail_at(start, "the document has more than " + std::to_string(limit_) + " nodes");
    const std::uint32_t index = static_cast<std::uint32_t>(doc_.nodes.size());
    const std::uint32_t parent = open_.empty() ? 0 : open_.back().node;
    Node node;
    node.kind = kind;
    node.parent = parent;
    node.source_start = start;
    doc_.nodes.push_back(std::move(node));
    // Taken only after the push_back, which may move the vector and would leave an earlier
    // reference dangling.
    Node& p = doc_.nodes[parent];
    // Keeping last_child makes appending a constant-time step: the first child is linked from the
    // parent, each later one from the sibling before it.
    if (p.last_child == kNone) {
      p.first_child = index;
    } else {
      doc_.nodes[p.last_child].next_sibling = index;
    }
    p.last_child = index;
    return index;
  }

  // Returns `at` itself when no name starts there; callers compare the two to detect a missing
  // name.
  std::size_t scan_name(std::size_t at) const {
    if (at >= s_.size() || !is_name_start(static_cast<unsigned char>(s_[at]))) return at;
    std::size_t end = at + 1;
    while (end < s_.size() && is_name_char(static_cast<unsigned char>(s_[end]))) ++end;
    return end;
  }

  void skip_space() {
    while (pos_ < s_.size() && is_space(s_[pos_])) ++pos_;
  }

  // Line ends become line feeds; in attribute values every white space character a space.
  std::expected<std::string, std::string> decode(std::string_view raw, std::size_t base, bool attribute) const {
    // Expanded characters go straight to the output and are not scanned again. So "&amp;lt;" gives
    // the text "&lt;", and "&#10;" in an attribute stays a line feed although a literal line feed
    // there becomes a space.
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\r') {
        // A carriage return and line feed pair counts as one line end, so "a\r\nb" yields a single
        // break.
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        out.push_back(attribute ? ' ' : '\n');
      } else if (attribute && (c == '\n' || c == '\t')) {
        out.push_back(' ');
      } else if (attribute && c == '<') {
        return fail_at(base + i, "'<' is not allowed in an attribute value");
      } else if (c == '&') {
        const std::size_t semi = raw.find(';', i);
        // Allows at most 11 characters between '&' and ';'. A bare '&' whose next semicolon is
        // further away is reported as malformed rather than as an unknown entity.
        if (semi == std::string_view::npos || semi - i > 12) return fail_at(base + i, "malformed reference");
        const std::string_view ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "apos") out.push_back('\'');
        else if (ref == "quot") out.push_back('"');
        else if (ref.starts_with('#')) {
          // Only a lower-case x selects hexadecimal; in "&#X41;" the X is taken as a decimal digit
          // and refused.
          const bool hex = ref.size() > 1 && ref[1] == 'x';
          const std::string_view digits = ref.substr(hex ? 2 : 1);
          if (digits.empty()) return fail_at(base + i, "malformed character reference");
          std::uint32_t value = 0;
          for (char d : digits) {
            int v;
            if (d >= '0' && d <= '9') v = d - '0';
            else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
            else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
            else return fail_at(base + i, "malformed character reference");
            value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            // Tested after every digit, so value is at most 0x10FFFF before the next
            // multiplication and cannot overflow 32 bits.
            if (value > 0x10FFFF) return fail_at(base + i, "character reference out of range");
          }
          // In range is not enough: "&#0;" and the surrogates are refused here.
          if (!is_xml_char(value)) return fail_at(base + i, "character reference to a character not allowed in XML");
          text::append_utf8(out, value);
        } else {
          return fail_at(base + i, "unknown entity reference &" + std::string(ref) + ";");
        }
        // Stops on the semicolon; the loop's own increment steps past it.
        i = semi;
      } else {
        out.push_back(c);
      }
    }
    return out;
  }

  // Character data and CDATA next to each other make one text node.
  std::expected<void, std::string> append_text(std::size_t start, std::size_t end, std::string decoded) {
    if (!open_.empty()) {
      const Node& parent = doc_.nodes[open_.back().node];
      if (parent.last_child != kNone) {
        Node& last = doc_.nodes[parent.last_child];
        // Touching byte ranges are what make two pieces adjacent. "a<![CDATA[b]]>c" becomes one
        // node with text "abc", while in "a<!--x-->b" the comment is the last child, so the b
        // starts a new node.
        if (last.kind == NodeKind::text && last.source_end == start) {
          last.text += decoded;
          last.source_end = end;
          return {};
        }
      }
    }
    auto index = add_node(NodeKind::text, start);
    if (!index) return std::unexpected(index.error());
    Node& node = doc_.nodes[*index];
    node.text = std::move(decoded);
    node.source_end = end;
    return {};
  }

  std::expected<void, std::string> text() {
    const std::size_t start = pos_;
    const void* lt = std::memchr(s_.data() + pos_, '<', s_.size() - pos_);
    const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - s_.data()) : s_.size();
    const std::string_view raw = s_.substr(start, end - start);
    pos_ = end;
    // White space between top-level constructs is checked and dropped without a node. A reference
    // is refused here even if it stands for a space, as '&' is not white space.
    if (open_.empty()) {
      for (std::size_t i = 0; i < raw.size(); ++i)
        if (!is_space(raw[i])) return fail_at(start + i, "text outside the root element");
      return {};
    }
    // Looks at the raw bytes before decoding, so "]]&gt;" is accepted and still yields "]]>" as
    // text.
    if (const std::size_t bad = raw.find("]]>"); bad != std::string_view::npos)
      return fail_at(start + bad, "']]>' is not allowed in text");
    auto decoded = decode(raw, start, false);
    if (!decoded) return std::unexpected(decoded.error());
    return append_text(start, end, std::move(*decoded));
  }

  std::expected<void, std::string> cdata() {
    const std::size_t start = pos_;
    if (open_.empty()) return fail_at(start, "CDATA outside the root element");
    // The 9 skips the opening "<![CDATA[". The first "]]>" ends the section, so "<![CDATA[]]]>"
    // holds a single "]".
    const std::size_t close = s_.find("]]>", start + 9);
    if (close == std::string_view::npos) return fail_at(start, "unterminated CDATA section");
    std::string content;
    const std::string_view raw = s_.substr(start + 9, close - start - 9);
    content.reserve(raw.size());
    // Only line ends are normalised; '&' and '<' are copied as they stand.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        content.push_back('\n');
      } else {
        content.push_back(raw[i]);
      }
    }
    // Set before append_text, which records it as the node's end; text that starts right here is
    // then joined to the same node.
    pos_ = close + 3;
    return append_text(start, pos_, std::move(content));
  }

  std::expected<void, std::string> comment() {
    const std::size_t start = pos_;
    // The first "--" after the opening has to belong to the closing "-->", so "<!-- a -- b -->" is
    // refused at the inner pair.
    const std::size_t close = s_.find("--", start + 4);
    if (close == std::string_view::npos) return fail_at(start, "unterminated comment");
    if (close + 2 >= s_.size() || s_[close + 2] != '>') return fail_at(close, "'--' is not allowed in a comment");
    pos_ = close + 3;
    auto index = add_node(NodeKind::comment, start);
    if (!index) return std::unexpected(index.error());
    // The content is not copied; the node records only the byte range it covers.
    doc_.nodes[*index].source_end = pos_;
    return {};
  }

  std::expected<void, std::string> pi(bool at_start) {
    const std::size_t start = pos_;
    const std::size_t name_end = scan_name(start + 2);
    if (name_end == start + 2) return fail_at(start, "invalid processing instruction");
    const std::string_view target = s_.substr(start + 2, name_end - start - 2);
    const std::size_t close = s_.find("?>", name_end);
    if (close == std::string_view::npos) return fail_at(start, "unterminated processing instruction");
    // The target must be followed by white space or directly by "?>": "<?a b?>" passes, "<?a+b?>"
    // fails at the plus sign.
    if (close != name_end && !is_space(s_[name_end])) return fail_at(name_end, "invalid processing instruction");
    pos_ = close + 2;
    // Setting bit 0x20 folds ASCII upper case to lower case, so "XML" and "Xml" are reserved as
    // well. Only the exact "xml" at the start is then accepted, and it leaves no node.
    const bool reserved = target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' &&
                          (target[2] | 0x20) == 'l';
    if (reserved) {
      if (target == "xml" && at_start) return {};
      return fail_at(start, "the XML declaration is only allowed at the start of the document");
    }
    auto index = add_node(NodeKind::pi, start);
    if (!index) return std::unexpected(index.error());
    doc_.nodes[*index].source_end = pos_;
    return {};
  }

  std::uint32_t intern(std::string value) {
    // The key is copied from value, which is still intact to be moved into uris. The new index is
    // the size before that push, so equal URIs share one index and namespaces can be compared as
    // integers.
    auto [it, inserted] = uri_index_.try_emplace(value, static_cast<std::uint32_t>(doc_.uris.size()));
    if (inserted) doc_.uris.push_back(std::move(value));
    return it->second;
  }

  // kNone for the default namespace when none is declared; nullopt for an unbound prefix.
  std::optional<std::uint32_t> lookup(std::string_view prefix) const {
    // A declared default namespace may itself be kNone, which is how xmlns="" hides an outer
    // default.
    if (const auto found = innermost_.find(prefix); found != innermost_.end()) return scope_[found->second].uri;
    if (prefix.empty()) return kNone;
    if (prefix == "xml") return xml_uri_;
    return std::nullopt;
  }

  void bind(std::string_view prefix, std::uint32_t uri) {
    const std::uint32_t at = static_cast<std::uint32_t>(scope_.size());
    const auto [found, inserted] = innermost_.try_emplace(prefix, at);
    // If p is bound at position 0 and again at 3, the new entry stores 0 as shadowed and the map
    // then points to 3. Unwinding puts 0 back.
    scope_.push_back({prefix, uri, inserted ? kNone : found->second});
    found->second = at;
  }

  // Ends the bindings made since `mark`, innermost first, so each prefix gets back the binding
  // it shadowed.
  void unbind_to(std::size_t mark) {
    while (scope_.size() > mark) {
      // The map is corrected before the pop, because b refers to the entry about to be removed.
      const Binding& b = scope_.back();
      if (b.shadowed == kNone) innermost_.erase(b.prefix);
      else innermost_[b.prefix] = b.shadowed;
      scope_.pop_back();
    }
  }

  // An element with many attributes gets room for all of them at once. Doubling up to them
  // copies each several times and leaves blocks of several times their size on the heap, which
  // the allocator hands back to the system after each read and faults in again on the next: on
  // a large element that, not the checks, was most of the time. They are counted ahead, up to
  // the tag's end, as the '=' followed by a quoted value; a malformed tag is refused later, so
  // the count is only a hint, bounded by what its bytes could hold (at least ` a=""` each).
  static constexpr std::size_t kManyAttributes = 64;
  void reserve_attributes(std::size_t from) {
    std::size_t more = 0;
    std::size_t i = from;
    while (i < s_.size() && s_[i] != '>') {
      if (s_[i] != '=') {
        ++i;
        continue;
      }
      std::size_t j = i + 1;
      while (j < s_.size() && is_space(s_[j])) ++j;
      if (j >= s_.size() || (s_[j] != '"' && s_[j] != '\'')) {
        i = j;
        continue;
      }
      // Jumps over the whole quoted value, so a '>' or '=' inside it neither ends the scan nor
      // adds to the count.
      const std::size_t close = s_.find(s_[j], j + 1);
      if (close == std::string_view::npos) break;
      ++more;
      i = close + 1;
    }
    // Five bytes is the shortest attribute, so 500 scanned bytes can raise the count to 101 at
    // most.
    more = std::min(more, (i - from) / 5 + 1);
    // Headroom for the small elements after it, so that their first attribute does not double
    // the block.
    const std::size_t need = doc_.attributes.size() + more + 1;
    // The 1 in need is for the attribute being read, which is not stored yet. A need of 800
    // reserves 964.
    if (need > doc_.attributes.capacity()) doc_.attributes.reserve(need + need / 8 + kManyAttributes);
  }

  // Works in a fixed order: read all attributes, bind the declarations, then resolve the names. A
  // declaration may follow its first use, as in <p:a xmlns:p="u">, so no prefix can be looked up
  // while the attributes are still being read.
  std::expected<void, std::string> start_tag() {
    const std::size_t start = pos_;
    const std::size_t name_end = scan_name(start + 1);
    if (name_end == start + 1) return fail_at(start, "invalid element name");
    const std::string_view qname = s_.substr(start + 1, name_end - start - 1);
    pos_ = name_end;
    if (open_.empty() && seen_root_) return fail_at(start, "only one root element is allowed");

    // The attributes go straight into the document, declarations included; once they are all
    // checked, the declarations are dropped from it. On a refusal the document is discarded.
    const std::uint32_t attr_begin = static_cast<std::uint32_t>(doc_.attributes.size());
    bool empty = false;
    while (true) {
      const std::size_t before = pos_;
      skip_space();
      if (pos_ >= s_.size()) return fail_at(start, "unterminated start tag");
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (s_.compare(pos_, 2, "/>") == 0) {
        pos_ += 2;
        empty = true;
        break;
      }
      // Reached only when the tag does not end here, so "<a/>" needs no space, while in a="1"b="2"
      // the b is refused.
      if (pos_ == before) return fail_at(pos_, "white space expected before an attribute");
      const std::size_t attr_start = pos_;
      const std::size_t attr_end = scan_name(pos_);
      if (attr_end == pos_) return fail_at(pos_, "invalid attribute name");
      pos_ = attr_end;
      skip_space();
      if (pos_ >= s_.size() || s_[pos_] != '=') return fail_at(pos_, "'=' expected after an attribute name");
      ++pos_;
      skip_space();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return fail_at(pos_, "quoted value expected");
      const char quote = s_[pos_];
      const std::size_t close = s_.find(quote, pos_ + 1);
      if (close == std::string_view::npos) return fail_at(pos_, "unterminated attribute value");
      auto value = decode(s_.substr(pos_ + 1, close - pos_ - 1), pos_ + 1, true);
      if (!value) return std::unexpected(value.error());
      // The equality makes this run at most once per element, when the 65th attribute is about to
      // be stored; smaller tags are not scanned twice.
      if (doc_.attributes.size() - attr_begin == kManyAttributes) reserve_attributes(close + 1);
      // The local name and namespace are placeholders until the declarations of the whole tag are
      // bound.
      doc_.attributes.push_back({s_.substr(attr_start, attr_end - attr_start), {}, kNone, std::move(*value)});
      pos_ = close + 1;
    }
    const std::size_t count = doc_.attributes.size() - attr_begin;
    const auto attribute = [&](std::size_t i) -> Attribute& { return doc_.attributes[attr_begin + i]; };
    // The name is a view into the input, so the distance between the pointers is its byte offset.
    const auto position = [&](std::size_t i) { return static_cast<std::size_t>(attribute(i).qname.data() - s_.data()); };
    const auto is_declaration = [](std::string_view name) { return name == "xmlns" || name.starts_with("xmlns:"); };

    // Must be read before the first bind, or this element's bindings would outlive it.
    const std::size_t scope_mark = scope_.size();
    const std::uint32_t decl_begin = static_cast<std::uint32_t>(doc_.declarations.size());
    for (std::size_t i = 0; i < count; ++i) {
      const Attribute& a = attribute(i);
      // Unset means an ordinary attribute; an empty prefix means the default namespace.
      std::optional<std::string_view> prefix;
      if (a.qname == "xmlns") prefix = std::string_view{};
      else if (a.qname.starts_with("xmlns:")) prefix = a.qname.substr(6);
      if (!prefix) continue;
      if (*prefix == "xmlns" || a.value == kXmlnsNamespace)
        return fail_at(position(i), "the xmlns prefix cannot be declared");
      // Works both ways: it refuses xml bound to another URI and another prefix, or the default,
      // bound to the xml URI. Declaring xml with its own URI passes.
      if ((*prefix == "xml") != (a.value == kXmlNamespace))
        return fail_at(position(i), "the xml prefix is bound to its own namespace only");
      if (!prefix->empty() && a.value.empty())
        return fail_at(position(i), "a prefix cannot be bound to an empty namespace");
      const std::uint32_t uri = a.value.empty() ? kNone : intern(a.value);
      bind(*prefix, uri);
      doc_.declarations.push_back({*prefix, uri});
    }
    const std::uint32_t decl_end = static_cast<std::uint32_t>(doc_.declarations.size());

    // Accepts "a" and "p:a" but not ":a", "a:" or "a:b:c", all of which scan_name lets through or
    // may return.
    auto split = [](std::string_view name, std::string_view& prefix, std::string_view& local) -> bool {
      const std::size_t colon = name.find(':');
      if (colon == std::string_view::npos) {
        prefix = {};
        local = name;
        return true;
      }
      prefix = name.substr(0, colon);
      local = name.substr(colon + 1);
      return !prefix.empty() && !local.empty() && local.find(':') == std::string_view::npos;
    };

    // Added while open_ still ends with the enclosing element, which thus becomes the parent.
    auto index = add_node(NodeKind::element, start);
    if (!index) return std::unexpected(index.error());
    std::string_view prefix, local;
    if (!split(qname, prefix, local)) return fail_at(start, "invalid qualified name " + std::string(qname));
    const auto ns = lookup(prefix);
    if (!ns) return fail_at(start, "unbound namespace prefix " + std::string(prefix));

    // The refusals come in document order, as one pass checking each attribute against those
    // before it would give them: an unbound prefix or a repeat, whichever comes first (the same
    // qualified name twice is also the same namespace and local name twice), then a namespace
    // declared twice.
    picked_.clear();
    std::optional<std::pair<std::size_t, std::string>> unresolved;  // its index, the reason
    for (std::size_t i = 0; i < count; ++i) {
      Attribute& a = attribute(i);
      if (is_declaration(a.qname)) continue;
      std::string_view ap, al;
      if (!split(a.qname, ap, al)) {
        unresolved.emplace(i, "invalid qualified name " + std::string(a.qname));
        break;
      }
      // A name without a prefix belongs to no namespace; the default one applies to elements only.
      // So a and p:a stay distinct even where p and the default share a URI.
      std::uint32_t ans = kNone;
      if (!ap.empty()) {
        const auto found = lookup(ap);
        if (!found || *found == kNone) {
          unresolved.emplace(i, "unbound namespace prefix " + std::string(ap));
          break;
        }
        ans = *found;
      }
      a.local = al;
      a.ns = ans;
      picked_.push_back(static_cast<std::uint32_t>(i));
    }
    // Compares namespace and local name, so p:a and q:a are repeats when both prefixes lead to the
    // same URI. The result indexes picked_, not the attributes.
    const std::size_t repeat = repeats_.first(picked_.size(), [&](std::size_t k) {
      const Attribute& a = attribute(picked_[k]);
      return AttributeKey{a.ns, a.local};
    });
    // For a="1" a="2" q:b="3" with q unbound, the repeat at 1 comes before the unresolved name at
    // 2, so the duplicate is reported.
    if (repeat != kNoRepeat && (!unresolved || picked_[repeat] < unresolved->first))
      return fail_at(position(picked_[repeat]), "duplicate attribute " + std::string(attribute(picked_[repeat]).qname));
    if (unresolved) return fail_at(position(unresolved->first), std::move(unresolved->second));
    picked_.clear();
    for (std::size_t i = 0; i < count; ++i)
      if (is_declaration(attribute(i).qname)) picked_.push_back(static_cast<std::uint32_t>(i));
    // Declarations are compared by their full written name, so the namespace part of the key is a
    // constant.
    const std::size_t twice =
        repeats_.first(picked_.size(), [&](std::size_t k) { return AttributeKey{0, attribute(picked_[k]).qname}; });
    if (twice != kNoRepeat)
      return fail_at(position(picked_[twice]), "duplicate attribute " + std::string(attribute(picked_[twice]).qname));
    if (!picked_.empty()) {
      // Closes the gaps in place and keeps the order: xmlns:p, a, xmlns, b becomes a, b. The kept
      // != i test avoids moving an attribute onto itself.
      std::size_t kept = attr_begin;
      for (std::size_t i = attr_begin; i < doc_.attributes.size(); ++i) {
        if (is_declaration(doc_.attributes[i].qname)) continue;
        if (kept != i) doc_.attributes[kept] = std::move(doc_.attributes[i]);
        ++kept;
      }
      doc_.attributes.erase(doc_.attributes.begin() + static_cast<std::ptrdiff_t>(kept), doc_.attributes.end());
    }

    Node& node = doc_.nodes[*index];
    node.qname = qname;
    node.local = local;
    node.ns = *ns;
    node.attr_begin = attr_begin;
    // Read after the declarations are dropped, so the range covers ordinary attributes only;
    // declarations have their own range.
    node.attr_end = static_cast<std::uint32_t>(doc_.attributes.size());
    node.decl_begin = decl_begin;
    node.decl_end = decl_end;
    if (open_.empty()) seen_root_ = true;
    // An empty element never enters open_, so its end and the release of its bindings happen here
    // instead of in end_tag.
    if (empty) {
      node.source_end = pos_;
      unbind_to(scope_mark);
    } else {
      open_.push_back({*index, scope_mark});
    }
    return {};
  }

  std::expected<void, std::string> end_tag() {
    const std::size_t start = pos_;
    const std::size_t name_end = scan_name(start + 2);
    const std::string_view name = s_.substr(start + 2, name_end - start - 2);
    pos_ = name_end;
    skip_space();
    if (pos_ >= s_.size() || s_[pos_] != '>') return fail_at(start, "malformed end tag");
    ++pos_;
    if (open_.empty()) return fail_at(start, "end tag </" + std::string(name) + "> without a start tag");
    Node& node = doc_.nodes[open_.back().node];
    // Compares the names as written, so </q:a> does not close <p:a> even if both prefixes share a
    // URI. "</>" gives an empty name, which matches no element.
    if (node.qname != name)
      return fail_at(start, "end tag </" + std::string(name) + "> does not match <" + std::string(node.qname) + ">");
    node.source_end = pos_;
    // The mark is read from the entry before it is popped.
    unbind_to(open_.back().scope_mark);
    open_.pop_back();
    return {};
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  bool seen_root_ = false;
  Document doc_;
  std::vector<OpenElement> open_;
  // Namespace bindings in force, outermost first; a prefix bound again links to the binding it
  // shadows, and innermost_ maps each bound prefix to its innermost binding (ordered, so no
  // chosen set of prefixes can make its look-ups slow).
  struct Binding {
    std::string_view prefix;
    std::uint32_t uri;
    std::uint32_t shadowed;
  };
  std::vector<Binding> scope_;
  std::map<std::string_view, std::uint32_t> innermost_;
  RepeatFinder repeats_;
  std::vector<std::uint32_t> picked_;  // scratch: indices of one element's attributes
  // Maps each URI to its position in doc_.uris; intern extends both together, and they must stay
  // in step.
  std::unordered_map<std::string, std::uint32_t> uri_index_;
  std::uint32_t xml_uri_ = kNone;

 public:
  // Must run before run(): until then lookup has no URI for the undeclared xml prefix, and an
  // attribute such as xml:lang would be refused as unbound.
  void prepare() { xml_uri_ = intern(std::string(kXmlNamespace)); }
};

}  // namespace

std::uint32_t Document::root_element() const {
  // Comments and processing instructions may precede the root element, so the top-level siblings
  // are searched. Node 0 must exist, as it does in every parsed Document.
  for (std::uint32_t c = nodes[0].first_child; c != kNone; c = nodes[c].next_sibling)
    if (nodes[c].kind == NodeKind::element) return c;
  return kNone;
}

// node_limit counts the document node too, so a limit of 1 refuses even the root element.
std::expected<Document, std::string> parse(std::string_view text, std::size_t node_limit) {
  Parser parser(text, node_limit);
  parser.prepare();
  return parser.run();
}

}  // namespace orrivel::documents::xml
