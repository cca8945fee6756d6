/*
 * Prepares an existing DOCX package for added paragraphs and writes it out again with a new main
 * part. The optional styles and numbering texts go through read_docx_styles, which works out what
 * formatting the package can carry, while append_to_docx_body finds the byte offset where new
 * paragraph XML belongs. XML extended at that offset can then go to rewrite_docx_package, which
 * copies the other entries through. An offset holds only for the exact text it was computed from.
 */
#include <charconv>
#include <map>
#include <set>

#include "bridge/documents.h"
#include "bridge/text.h"

namespace orrivel::documents {
namespace {

constexpr std::string_view kWDeclaration = " xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
static_assert(kWDeclaration.size() == 71);

// Accepts one leading plus sign and then digits to the very end: "+3" gives 3 and "01" gives 1,
// while "", "-1", "3x" and "4294967296" (one past 32 bits) give nothing.
std::optional<std::uint32_t> parse_num_id(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// The first descendant of `node` (in document order) for which `pred` holds.
template <class Pred>
std::uint32_t first_descendant(const xml::Document& doc, std::uint32_t node, Pred pred) {
  // Nodes lie in document order, so the descendants directly follow the node and the scan can stop
  // at the first one starting at or after its end. For a node spanning bytes 100 to 200, a sibling
  // starting at 200 ends the search.
  const std::size_t end = doc.nodes[node].source_end;
  for (std::uint32_t i = node + 1; i < doc.nodes.size() && doc.nodes[i].source_start < end; ++i)
    if (pred(i)) return i;
  return xml::kNone;
}

}  // namespace

std::string_view w_declaration_attribute() { return kWDeclaration; }

Result<std::optional<std::string>> read_optional_package_part(const zip::Reader& archive, std::string_view part_name) {
  const zip::Entry* entry = archive.find(part_name);
  // An absent part is an ordinary result, an empty optional, so callers can tell it from the
  // errors below for a part that is too large or cannot be read.
  if (entry == nullptr || !zip::openable(archive, *entry)) return std::optional<std::string>{};
  if (entry->uncompressed_size > kDocumentXmlMaxBytes)
    return fail(document_error(kDocumentXmlTooLarge, std::string(part_name) + " is " +
                                                         std::to_string(entry->uncompressed_size) +
                                                         " bytes; the limit is " + std::to_string(kDocumentXmlMaxBytes)));
  auto data = archive.read(*entry, kDocumentXmlMaxBytes + 1);
  if (!data) return fail(document_error(kInvalidDocx, data.error()));
  return std::optional<std::string>(text::lossy_utf8(*data));
}

DocxStyleSupport read_docx_styles(const std::optional<std::string>& styles, const std::optional<std::string>& numbering) {
  std::set<std::string> ids;
  if (styles) {
    // A part that does not parse is treated like an absent one: its error is dropped, and the
    // features that depend on it stay reported as unsupported.
    if (auto doc = parse_package_xml("word/styles.xml", *styles)) {
      const std::uint32_t w = word_namespace(*doc);
      for (std::uint32_t i = 1; i < doc->nodes.size(); ++i)
        if (is_w_element(*doc, w, i, "style"))
          if (auto id = w_style_id(*doc, w, i)) ids.insert(*id);
    }
  }
  std::map<std::uint32_t, std::string> formats;  // numId to its level-0 format
  if (numbering) {
    if (auto doc = parse_package_xml("word/numbering.xml", *numbering)) {
      const std::uint32_t w = word_namespace(*doc);
      std::map<std::string, std::string> abstract;
      for (std::uint32_t i = 1; i < doc->nodes.size(); ++i) {
        if (!is_w_element(*doc, w, i, "abstractNum")) continue;
        const auto id = w_attribute(*doc, w, i, "abstractNumId");
        if (!id) continue;
        // A level 0 without a usable numFmt is passed over in favour of a later one that has it.
        // That condition is also what guarantees that the repeated search below finds a node, so
        // its result is used without a kNone check.
        const std::uint32_t lvl = first_descendant(*doc, i, [&](std::uint32_t j) {
          if (!is_w_element(*doc, w, j, "lvl") || w_attribute(*doc, w, j, "ilvl") != std::optional<std::string_view>("0"))
            return false;
          const std::uint32_t fmt = first_descendant(*doc, j, [&](std::uint32_t k) {
            return is_w_element(*doc, w, k, "numFmt") && w_attribute(*doc, w, k, "val").has_value();
          });
          return fmt != xml::kNone;
        });
        if (lvl == xml::kNone) continue;
        const std::uint32_t fmt = first_descendant(*doc, lvl, [&](std::uint32_t k) {
          return is_w_element(*doc, w, k, "numFmt") && w_attribute(*doc, w, k, "val").has_value();
        });
        abstract[std::string(*id)] = std::string(*w_attribute(*doc, w, fmt, "val"));
      }
      // Runs after all abstract definitions are collected, so a num may refer to one placed later
      // in the part. With abstractNum 5 holding "bullet" at level 0, a num with numId 1 that
      // points to 5 sets formats[1] to "bullet"; a repeated numId takes the last resolvable entry.
      for (std::uint32_t i = 1; i < doc->nodes.size(); ++i) {
        if (!is_w_element(*doc, w, i, "num")) continue;
        const auto raw_id = w_attribute(*doc, w, i, "numId");
        const auto num_id = raw_id ? parse_num_id(*raw_id) : std::nullopt;
        if (!num_id) continue;
        const std::uint32_t ref =
            first_descendant(*doc, i, [&](std::uint32_t k) { return is_w_element(*doc, w, k, "abstractNumId"); });
        if (ref == xml::kNone) continue;
        const auto val = w_attribute(*doc, w, ref, "val");
        if (!val) continue;
        if (auto it = abstract.find(std::string(*val)); it != abstract.end()) formats[*num_id] = it->second;
      }
    }
  }
  DocxStyleSupport support;
  support.title_style = ids.contains("Title");
  support.subtitle_style = ids.contains("Subtitle");
  support.heading1_style = ids.contains("Heading1");
  support.heading2_style = ids.contains("Heading2");
  support.heading3_style = ids.contains("Heading3");
  auto format_of = [&](std::uint32_t id) -> std::string_view {
    auto it = formats.find(id);
    return it == formats.end() ? std::string_view{} : std::string_view(it->second);
  };
  // Both list styles must exist and numIds 1 and 2 must resolve to exactly these formats. A
  // missing id reads as an empty format, which matches neither.
  support.native_lists = ids.contains("ListBullet") && ids.contains("ListNumber") && format_of(1) == "bullet" &&
                         format_of(2) == "decimal";
  return support;
}

Result<DocxBodyInsertion> append_to_docx_body(std::string_view document_xml) {
  const xml::Document doc = TRY(parse_package_xml("word/document.xml", document_xml));
  const std::uint32_t w = word_namespace(doc);
  DocxBodyInsertion out;
  // Stays true unless the first root declaration of the Word namespace uses the prefix w. A root
  // that binds it to another prefix, or only as the default namespace, still leaves w: names in
  // appended XML unbound.
  out.needs_w_declaration = true;
  if (const std::uint32_t root = doc.root_element(); root != xml::kNone) {
    const xml::Node& r = doc.nodes[root];
    for (std::uint32_t d = r.decl_begin; d < r.decl_end; ++d) {
      if (doc.declarations[d].uri != xml::kNone && doc.declarations[d].uri == w) {
        out.needs_w_declaration = doc.declarations[d].prefix != "w";
        break;
      }
    }
  }
  std::uint32_t body = xml::kNone;
  for (std::uint32_t i = 1; i < doc.nodes.size() && body == xml::kNone; ++i)
    if (is_w_element(doc, w, i, "body")) body = i;
  if (body == xml::kNone) return fail(document_error(kInvalidDocx, "word/document.xml has no w:body to append to"));
  std::uint32_t last_sect = xml::kNone, last_element = xml::kNone;
  for (std::uint32_t c = doc.nodes[body].first_child; c != xml::kNone; c = doc.nodes[c].next_sibling) {
    if (doc.nodes[c].kind != xml::NodeKind::element) continue;
    last_element = c;
    if (is_w_element(doc, w, c, "sectPr")) last_sect = c;
  }
  // Section properties must stay last in the body, so new content goes in front of them. With a
  // paragraph at bytes 100 to 180 and sectPr at 180 to 240 the offset is 180; without sectPr it is
  // the end of the last child element, again 180. Text and comments directly in the body give no
  // anchor.
  if (last_sect != xml::kNone) {
    out.offset = doc.nodes[last_sect].source_start;
  } else if (last_element != xml::kNone) {
    out.offset = doc.nodes[last_element].source_end;
  } else {
    return fail(document_error(kInvalidDocx, "word/document.xml has an empty body"));
  }
  return out;
}

Result<std::string> rewrite_docx_package(const zip::Reader& archive, std::string_view document_xml) {
  // Entries of a crafted archive may share their data, so the copies could add up to many times
  // the source; nothing above the largest source plus the largest main part can be written.
  constexpr std::uint64_t kMaxPackageBytes = kDocxMaxBytes + kDocumentXmlMaxBytes;
  zip::Writer writer;
  for (const zip::Entry& entry : archive.entries()) {
    auto raw = archive.raw(entry);
    if (!raw) return fail(document_error(kInvalidDocx, "Could not read ZIP entry: " + raw.error()));
    // Charged before anything is added, so an entry that would pass the limit is refused before it
    // is copied. The main part counts at its uncompressed size, other entries at their stored size
    // plus room for their directory data.
    const std::uint64_t adds = entry.name == kMainPartName ? document_xml.size() + 128 + entry.name.size()
                                                           : raw->local_header.size() + raw->data.size() + 46 +
                                                                 entry.name.size() + entry.central_extra.size() +
                                                                 entry.comment.size();
    if (writer.size() + adds > kMaxPackageBytes)
      return fail(document_error(kDocumentWriteFailed, "the rewritten package would exceed " +
                                                           std::to_string(kMaxPackageBytes) + " bytes"));
    std::expected<void, std::string> added;
    if (entry.name == kMainPartName) {
      // Only the permission bits survive: 0100644 becomes 0644, which is also the default when the
      // entry records no Unix mode.
      const std::uint32_t mode = entry.unix_mode() ? (*entry.unix_mode() & 0777) : 0644;
      // A stored main part stays stored and any other method becomes deflate. The fixed time and
      // date keep the clock out of the output.
      added = writer.add(entry.name, document_xml, entry.method == zip::kStored ? zip::kStored : zip::kDeflated,
                         zip::kDosTime0, zip::kDosDate1980, mode);
    } else {
      added = writer.add_raw(entry, *raw);
    }
    if (!added) return fail(document_error(kDocumentWriteFailed, added.error()));
  }
  auto bytes = writer.finish();
  if (!bytes) return fail(document_error(kDocumentWriteFailed, bytes.error()));
  return std::move(*bytes);
}

}  // namespace orrivel::documents
