#include "bridge/documents/xml.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "bridge/text.h"

namespace orrivel::documents::xml {
namespace {

constexpr std::size_t kNoRepeat = static_cast<std::size_t>(-1);

// The position of the first entry, in document order, whose key an earlier entry has.
template <class Key>
std::size_t first_repeat(std::vector<std::pair<Key, std::size_t>>& keyed) {
  std::sort(keyed.begin(), keyed.end());  // by key, then by position
  std::size_t first = kNoRepeat;
  for (std::size_t i = 1; i < keyed.size(); ++i)
    if (keyed[i].first == keyed[i - 1].first) first = std::min(first, keyed[i].second);
  return first;
}

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
constexpr std::string_view kXmlnsNamespace = "http://www.w3.org/2000/xmlns/";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_start(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || c >= 0x80;
}
bool is_name_char(unsigned char c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.'; }

bool is_xml_char(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

struct OpenElement {
  std::uint32_t node;
  std::size_t scope_mark;
};

class Parser {
 public:
  Parser(std::string_view text, std::size_t limit) : s_(text), limit_(limit) {}

  std::expected<Document, std::string> run() {
    if (auto bad = first_invalid_char()) return fail_at(*bad, "character not allowed in XML");
    doc_.nodes.reserve(std::min<std::size_t>(limit_, s_.size() / 8 + 16));
    doc_.nodes.push_back(Node{});
    if (s_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    const std::size_t content_start = pos_;
    while (pos_ < s_.size()) {
      std::expected<void, std::string> step;
      if (s_[pos_] != '<') {
        step = text();
      } else if (s_.compare(pos_, 4, "<!--") == 0) {
        step = comment();
      } else if (s_.compare(pos_, 9, "<![CDATA[") == 0) {
        step = cdata();
      } else if (s_.compare(pos_, 2, "<!") == 0) {
        if (s_.compare(pos_, 9, "<!DOCTYPE") == 0) return fail_at(pos_, "document type declarations are not allowed");
        return fail_at(pos_, "invalid markup");
      } else if (s_.compare(pos_, 2, "<?") == 0) {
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
      const std::size_t at = i;
      if (!is_xml_char(text::decode_next(s_, i))) return at;
    }
    return std::nullopt;
  }

  std::expected<std::uint32_t, std::string> add_node(NodeKind kind, std::size_t start) {
    if (doc_.nodes.size() >= limit_)
      return fail_at(start, "the document has more than " + std::to_string(limit_) + " nodes");
    const std::uint32_t index = static_cast<std::uint32_t>(doc_.nodes.size());
    const std::uint32_t parent = open_.empty() ? 0 : open_.back().node;
    Node node;
    node.kind = kind;
    node.parent = parent;
    node.source_start = start;
    doc_.nodes.push_back(std::move(node));
    Node& p = doc_.nodes[parent];
    if (p.last_child == kNone) {
      p.first_child = index;
    } else {
      doc_.nodes[p.last_child].next_sibling = index;
    }
    p.last_child = index;
    return index;
  }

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
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '\r') {
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        out.push_back(attribute ? ' ' : '\n');
      } else if (attribute && (c == '\n' || c == '\t')) {
        out.push_back(' ');
      } else if (attribute && c == '<') {
        return fail_at(base + i, "'<' is not allowed in an attribute value");
      } else if (c == '&') {
        const std::size_t semi = raw.find(';', i);
        if (semi == std::string_view::npos || semi - i > 12) return fail_at(base + i, "malformed reference");
        const std::string_view ref = raw.substr(i + 1, semi - i - 1);
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "apos") out.push_back('\'');
        else if (ref == "quot") out.push_back('"');
        else if (ref.starts_with('#')) {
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
            if (value > 0x10FFFF) return fail_at(base + i, "character reference out of range");
          }
          if (!is_xml_char(value)) return fail_at(base + i, "character reference to a character not allowed in XML");
          text::append_utf8(out, value);
        } else {
          return fail_at(base + i, "unknown entity reference &" + std::string(ref) + ";");
        }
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
    if (open_.empty()) {
      for (std::size_t i = 0; i < raw.size(); ++i)
        if (!is_space(raw[i])) return fail_at(start + i, "text outside the root element");
      return {};
    }
    if (const std::size_t bad = raw.find("]]>"); bad != std::string_view::npos)
      return fail_at(start + bad, "']]>' is not allowed in text");
    auto decoded = decode(raw, start, false);
    if (!decoded) return std::unexpected(decoded.error());
    return append_text(start, end, std::move(*decoded));
  }

  std::expected<void, std::string> cdata() {
    const std::size_t start = pos_;
    if (open_.empty()) return fail_at(start, "CDATA outside the root element");
    const std::size_t close = s_.find("]]>", start + 9);
    if (close == std::string_view::npos) return fail_at(start, "unterminated CDATA section");
    std::string content;
    const std::string_view raw = s_.substr(start + 9, close - start - 9);
    content.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\r') {
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
        content.push_back('\n');
      } else {
        content.push_back(raw[i]);
      }
    }
    pos_ = close + 3;
    return append_text(start, pos_, std::move(content));
  }

  std::expected<void, std::string> comment() {
    const std::size_t start = pos_;
    const std::size_t close = s_.find("--", start + 4);
    if (close == std::string_view::npos) return fail_at(start, "unterminated comment");
    if (close + 2 >= s_.size() || s_[close + 2] != '>') return fail_at(close, "'--' is not allowed in a comment");
    pos_ = close + 3;
    auto index = add_node(NodeKind::comment, start);
    if (!index) return std::unexpected(index.error());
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
    if (close != name_end && !is_space(s_[name_end])) return fail_at(name_end, "invalid processing instruction");
    pos_ = close + 2;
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
    auto [it, inserted] = uri_index_.try_emplace(value, static_cast<std::uint32_t>(doc_.uris.size()));
    if (inserted) doc_.uris.push_back(std::move(value));
    return it->second;
  }

  // kNone for the default namespace when none is declared; nullopt for an unbound prefix.
  std::optional<std::uint32_t> lookup(std::string_view prefix) const {
    for (std::size_t i = scope_.size(); i-- > 0;)
      if (scope_[i].first == prefix) return scope_[i].second;
    if (prefix.empty()) return kNone;
    if (prefix == "xml") return xml_uri_;
    return std::nullopt;
  }

  std::expected<void, std::string> start_tag() {
    const std::size_t start = pos_;
    const std::size_t name_end = scan_name(start + 1);
    if (name_end == start + 1) return fail_at(start, "invalid element name");
    const std::string_view qname = s_.substr(start + 1, name_end - start - 1);
    pos_ = name_end;
    if (open_.empty() && seen_root_) return fail_at(start, "only one root element is allowed");

    struct RawAttribute {
      std::string_view qname;
      std::string value;
      std::size_t at;
    };
    std::vector<RawAttribute> raw;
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
      raw.push_back({s_.substr(attr_start, attr_end - attr_start), std::move(*value), attr_start});
      pos_ = close + 1;
    }

    const std::size_t scope_mark = scope_.size();
    const std::uint32_t decl_begin = static_cast<std::uint32_t>(doc_.declarations.size());
    for (const RawAttribute& a : raw) {
      std::optional<std::string_view> prefix;
      if (a.qname == "xmlns") prefix = std::string_view{};
      else if (a.qname.starts_with("xmlns:")) prefix = a.qname.substr(6);
      if (!prefix) continue;
      if (*prefix == "xmlns" || a.value == kXmlnsNamespace) return fail_at(a.at, "the xmlns prefix cannot be declared");
      if ((*prefix == "xml") != (a.value == kXmlNamespace))
        return fail_at(a.at, "the xml prefix is bound to its own namespace only");
      if (!prefix->empty() && a.value.empty()) return fail_at(a.at, "a prefix cannot be bound to an empty namespace");
      const std::uint32_t uri = a.value.empty() ? kNone : intern(a.value);
      scope_.emplace_back(*prefix, uri);
      doc_.declarations.push_back({*prefix, uri});
    }
    const std::uint32_t decl_end = static_cast<std::uint32_t>(doc_.declarations.size());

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

    auto index = add_node(NodeKind::element, start);
    if (!index) return std::unexpected(index.error());
    std::string_view prefix, local;
    if (!split(qname, prefix, local)) return fail_at(start, "invalid qualified name " + std::string(qname));
    const auto ns = lookup(prefix);
    if (!ns) return fail_at(start, "unbound namespace prefix " + std::string(prefix));

    // Sorted keys, not pairwise loops: the node cap does not bound the attributes of one
    // element. The refusals come in document order, as one pass checking each attribute against
    // those before it would give them.
    const std::uint32_t attr_begin = static_cast<std::uint32_t>(doc_.attributes.size());
    struct Resolved {
      std::size_t raw;
      std::string_view local;
      std::uint32_t ns;
    };
    std::vector<Resolved> resolved;
    resolved.reserve(raw.size());
    std::optional<std::pair<std::size_t, std::string>> unresolved;  // its position, the reason
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const RawAttribute& a = raw[i];
      if (a.qname == "xmlns" || a.qname.starts_with("xmlns:")) continue;
      std::string_view ap, al;
      if (!split(a.qname, ap, al)) {
        unresolved.emplace(i, "invalid qualified name " + std::string(a.qname));
        break;
      }
      std::uint32_t ans = kNone;
      if (!ap.empty()) {
        const auto found = lookup(ap);
        if (!found || *found == kNone) {
          unresolved.emplace(i, "unbound namespace prefix " + std::string(ap));
          break;
        }
        ans = *found;
      }
      resolved.push_back({i, al, ans});
    }
    std::vector<std::pair<std::string_view, std::size_t>> by_qname;
    std::vector<std::pair<std::pair<std::uint32_t, std::string_view>, std::size_t>> by_expanded;
    by_qname.reserve(raw.size());
    by_expanded.reserve(resolved.size());
    for (const Resolved& r : resolved) {
      by_qname.push_back({raw[r.raw].qname, r.raw});
      by_expanded.push_back({{r.ns, r.local}, r.raw});
    }
    const std::size_t repeated = std::min(first_repeat(by_qname), first_repeat(by_expanded));
    if (repeated != kNoRepeat && (!unresolved || repeated < unresolved->first))
      return fail_at(raw[repeated].at, "duplicate attribute " + std::string(raw[repeated].qname));
    if (unresolved) return fail_at(raw[unresolved->first].at, std::move(unresolved->second));
    for (const Resolved& r : resolved)
      doc_.attributes.push_back({raw[r.raw].qname, r.local, r.ns, std::move(raw[r.raw].value)});
    // The namespace declarations were skipped above; a name twice among them is refused too.
    by_qname.clear();
    for (std::size_t i = 0; i < raw.size(); ++i) by_qname.push_back({raw[i].qname, i});
    if (const std::size_t twice = first_repeat(by_qname); twice != kNoRepeat)
      return fail_at(raw[twice].at, "duplicate attribute " + std::string(raw[twice].qname));

    Node& node = doc_.nodes[*index];
    node.qname = qname;
    node.local = local;
    node.ns = *ns;
    node.attr_begin = attr_begin;
    node.attr_end = static_cast<std::uint32_t>(doc_.attributes.size());
    node.decl_begin = decl_begin;
    node.decl_end = decl_end;
    if (open_.empty()) seen_root_ = true;
    if (empty) {
      node.source_end = pos_;
      scope_.resize(scope_mark);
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
    if (node.qname != name)
      return fail_at(start, "end tag </" + std::string(name) + "> does not match <" + std::string(node.qname) + ">");
    node.source_end = pos_;
    scope_.resize(open_.back().scope_mark);
    open_.pop_back();
    return {};
  }

  std::string_view s_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  bool seen_root_ = false;
  Document doc_;
  std::vector<OpenElement> open_;
  std::vector<std::pair<std::string_view, std::uint32_t>> scope_;
  std::unordered_map<std::string, std::uint32_t> uri_index_;
  std::uint32_t xml_uri_ = kNone;

 public:
  void prepare() { xml_uri_ = intern(std::string(kXmlNamespace)); }
};

}  // namespace

std::uint32_t Document::root_element() const {
  for (std::uint32_t c = nodes[0].first_child; c != kNone; c = nodes[c].next_sibling)
    if (nodes[c].kind == NodeKind::element) return c;
  return kNone;
}

std::expected<Document, std::string> parse(std::string_view text, std::size_t node_limit) {
  Parser parser(text, node_limit);
  parser.prepare();
  return parser.run();
}

}  // namespace orrivel::documents::xml
