// The XML reader of the document tools: namespace-aware XML 1.0 over UTF-8 text in memory,
// refusing any document type declaration (so no entity can be declared, internal or external)
// and bounded by a node count. Every node keeps the byte range it occupies in the source, which
// is what lets the document tools rewrite text in place.
//
// Nodes: the document root, elements, text (character data and CDATA sections that stand next
// to each other form one text node), comments and processing instructions; the XML declaration
// and white space outside the root element make none.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace orrivel::documents::xml {

inline constexpr std::uint32_t kNone = 0xffffffff;

enum class NodeKind : std::uint8_t { root, element, text, comment, pi };

struct Attribute {
  std::string_view qname;
  std::string_view local;
  std::uint32_t ns = kNone;  // index into Document::uris, kNone without a prefix
  std::string value;         // references replaced, white space normalised
};

struct NamespaceDecl {
  std::string_view prefix;  // empty for the default namespace
  std::uint32_t uri = kNone;
};

struct Node {
  NodeKind kind = NodeKind::root;
  std::uint32_t parent = kNone;
  std::uint32_t first_child = kNone;
  std::uint32_t last_child = kNone;
  std::uint32_t next_sibling = kNone;
  std::string_view qname;  // elements
  std::string_view local;  // elements
  std::uint32_t ns = kNone;
  std::uint32_t attr_begin = 0, attr_end = 0;
  std::uint32_t decl_begin = 0, decl_end = 0;  // namespaces declared on this element
  std::string text;                            // text nodes: the decoded text
  // Elements: from "<" of the start tag to after the ">" of the end tag (or of "/>").
  // Text: the raw characters, references and CDATA markup included.
  std::size_t source_start = 0, source_end = 0;
};

class Document {
 public:
  std::vector<Node> nodes;  // nodes[0] is the root, the rest in document order
  std::vector<Attribute> attributes;
  std::vector<NamespaceDecl> declarations;
  std::vector<std::string> uris;

  const Node& node(std::uint32_t i) const { return nodes[i]; }
  std::string_view uri(std::uint32_t i) const { return i == kNone ? std::string_view{} : uris[i]; }
  // The first element child of the root.
  std::uint32_t root_element() const;
};

// The parser's description of the fault, with its byte position, on failure.
std::expected<Document, std::string> parse(std::string_view text, std::size_t node_limit);

}  // namespace orrivel::documents::xml
