/*
 * Turns typed content blocks into Word paragraphs and packs them with fixed supporting parts into
 * a new docx archive. JSON becomes DocxBlock values, build_docx_blocks checks and renders them,
 * new_document_xml wraps the paragraphs in a document body, and build_new_docx_package zips that
 * with the styles, numbering and settings held here as constants. The rendered paragraphs refer to
 * styles and lists by id, so the ids in the constants and in the rendering code must agree. Text
 * has to pass check_block_text before rendering, which escapes markup but does not reject
 * characters.
 */
#include <algorithm>
#include <array>

#include "bridge/documents.h"
#include "bridge/text.h"

namespace orrivel::documents {
namespace {

// Heads each XML part of a new package. new_document_xml puts it on the main document, and
// build_new_docx_package puts it on the fixed parts.
constexpr std::string_view kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";

// Quotes a caller's value for an error message and puts a backslash before quotes and backslashes,
// so the end of the value stays recognizable.
std::string quote_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// Callers pass a number counted from one, not the vector index.
std::string block_label(std::size_t n) { return "block #" + std::to_string(n); }

ErrorRecord invalid_document_args(std::string message) { return document_error("invalid_args", std::move(message)); }

// The Override names must match the entries added in build_new_docx_package, with a leading slash.
// A part without an Override falls back to the Default for its extension.
constexpr std::string_view kContentTypes =
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "<Override PartName=\"/word/styles.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
    "<Override PartName=\"/word/numbering.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
    "<Override PartName=\"/word/settings.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.settings+xml\"/>"
    "</Types>";

// The entry point of the package: a reader follows this relationship to find the main document.
constexpr std::string_view kPackageRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" "
    "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
    "Target=\"word/document.xml\"/></Relationships>";

// Targets are relative to the word folder that holds document.xml, hence "styles.xml" without a
// folder name.
constexpr std::string_view kDocumentRels =
    "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
    "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" "
    "Target=\"styles.xml\"/>"
    "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/numbering\" "
    "Target=\"numbering.xml\"/>"
    "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/settings\" "
    "Target=\"settings.xml\"/></Relationships>";

// A macro rather than a constant, because only string literals can be joined by the compiler
// inside the constants below.
#define ORRIVEL_W_NS "http://schemas.openxmlformats.org/wordprocessingml/2006/main"

// Font sizes are in half-points, so 22 is 11 pt and 44 is 22 pt. Paragraph spacing is in
// twentieths of a point, so 80 is 4 pt, and a line value of 264 with the auto rule is 264/240, or
// 1.1 lines. The styleId values are the names build_docx_blocks passes on, and the list styles
// point to numId 1 and 2 in kNumbering.
constexpr std::string_view kStyles =
    "<w:styles xmlns:w=\"" ORRIVEL_W_NS "\">"
    "<w:docDefaults><w:rPrDefault><w:rPr>"
    "<w:rFonts w:ascii=\"Calibri\" w:eastAsia=\"Calibri\" w:hAnsi=\"Calibri\" w:cs=\"Calibri\"/>"
    "<w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/></w:rPr></w:rPrDefault>"
    "<w:pPrDefault><w:pPr><w:spacing w:after=\"80\" w:line=\"264\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
    "</w:docDefaults>"
    "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"40\" w:line=\"240\" w:lineRule=\"auto\"/>"
    "<w:contextualSpacing/></w:pPr><w:rPr><w:b/><w:color w:val=\"1F3864\"/><w:spacing w:val=\"-4\"/>"
    "<w:sz w:val=\"44\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"><w:name w:val=\"Subtitle\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"200\"/></w:pPr><w:rPr>"
    "<w:color w:val=\"595959\"/><w:sz w:val=\"22\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/><w:pBdr>"
    "<w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" w:color=\"1F3864\"/></w:pBdr>"
    "<w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"0\"/></w:pPr><w:rPr><w:b/><w:caps/>"
    "<w:color w:val=\"1F3864\"/><w:spacing w:val=\"10\"/><w:sz w:val=\"24\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading2\"><w:name w:val=\"heading 2\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>"
    "<w:spacing w:before=\"160\" w:after=\"40\"/><w:outlineLvl w:val=\"1\"/></w:pPr><w:rPr><w:b/>"
    "<w:color w:val=\"262626\"/><w:sz w:val=\"23\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading3\"><w:name w:val=\"heading 3\"/><w:basedOn w:val=\"Normal\"/>"
    "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:keepNext/><w:keepLines/>"
    "<w:spacing w:before=\"120\" w:after=\"40\"/><w:outlineLvl w:val=\"2\"/></w:pPr><w:rPr><w:b/><w:i/>"
    "<w:color w:val=\"404040\"/><w:sz w:val=\"22\"/></w:rPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>"
    "<w:spacing w:after=\"40\"/><w:ind w:left=\"360\" w:hanging=\"360\"/><w:contextualSpacing/></w:pPr></w:style>"
    "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:name w:val=\"List Number\"/>"
    "<w:basedOn w:val=\"Normal\"/><w:qFormat/><w:pPr><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/></w:numPr>"
    "<w:spacing w:after=\"40\"/><w:ind w:left=\"360\" w:hanging=\"360\"/><w:contextualSpacing/></w:pPr></w:style>"
    "</w:styles>";

// A paragraph names a num, which in turn names an abstractNum: numId 1 leads to the bullet
// definition 0 and numId 2 to the decimal definition 1. The schema wants the abstractNum elements
// ahead of the num elements. The indent of 360 twips is a quarter inch.
constexpr std::string_view kNumbering =
    "<w:numbering xmlns:w=\"" ORRIVEL_W_NS "\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"singleLevel\"/><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"\xE2\x80\xA2\"/><w:lvlJc w:val=\"left\"/>"
    "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr>"
    "<w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\"/></w:rPr></w:lvl></w:abstractNum>"
    "<w:abstractNum w:abstractNumId=\"1\"><w:multiLevelType w:val=\"singleLevel\"/><w:lvl w:ilvl=\"0\">"
    "<w:start w:val=\"1\"/><w:numFmt w:val=\"decimal\"/><w:lvlText w:val=\"%1.\"/><w:lvlJc w:val=\"left\"/>"
    "<w:pPr><w:ind w:left=\"360\" w:hanging=\"360\"/></w:pPr></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num>"
    "</w:numbering>";

// The tab stop of 720 twips is half an inch.
constexpr std::string_view kSettings =
    "<w:settings xmlns:w=\"" ORRIVEL_W_NS "\"><w:defaultTabStop w:val=\"720\"/>"
    "<w:characterSpacingControl w:val=\"doNotCompress\"/></w:settings>";

// Leaves the document and body elements open; kDocumentClose ends them, so the two belong together
// around the paragraphs.
constexpr std::string_view kDocumentOpen =
    "<w:document xmlns:w=\"" ORRIVEL_W_NS "\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>";
constexpr std::string_view kDocumentClose =
    "<w:sectPr><w:pgSz w:w=\"12240\" w:h=\"15840\"/>"
    "<w:pgMar w:top=\"1080\" w:right=\"1080\" w:bottom=\"1080\" w:left=\"1080\" w:header=\"720\" w:footer=\"720\" "
    "w:gutter=\"0\"/><w:cols w:space=\"720\"/></w:sectPr></w:body></w:document>";

#undef ORRIVEL_W_NS

// Splits text at each "**" and makes the odd-numbered segments bold, dropping the markers. "a
// **b** c" becomes a plain "a ", a bold "b" and a plain " c". The segment count alone decides, so
// a marker without a partner leaves the rest of the text bold.
void append_runs(std::string& out, std::string_view text) {
  std::size_t segment = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t marker = text.find("**", at);
    const std::string_view piece = text.substr(at, marker == std::string_view::npos ? std::string_view::npos : marker - at);
    // An empty piece writes no run but still counts as a segment. Text that starts with "**" has
    // an empty segment 0, which makes its first word segment 1 and so bold.
    if (!piece.empty()) {
      out += "<w:r>";
      if (segment % 2 == 1) out += "<w:rPr><w:b/><w:bCs/></w:rPr>";
      // Without the preserve attribute, spaces at the edges of a run can be lost, and "a "
      // followed by "b" would read "ab".
      out += "<w:t xml:space=\"preserve\">";
      out += escape_xml_text(piece);
      out += "</w:t></w:r>";
    }
    if (marker == std::string_view::npos) break;
    at = marker + 2;
    ++segment;
  }
}

}  // namespace

// Tests against the characters XML 1.0 allows: tab, line feed and carriage return are the only
// control characters below 0x20, and surrogates, U+FFFE and U+FFFF are out. Escaping cannot help
// here, as such characters are not allowed even as references. Empty text passes.
bool is_xml_char_text(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const char32_t c = text::decode_next(s, i);
    const bool ok = c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
                    c >= 0x10000;
    if (!ok) return false;
  }
  return true;
}

// Works in one pass, so the ampersands it writes are not escaped again. Going byte by byte is fine
// for UTF-8, where the bytes of longer characters are all 0x80 or above. Quotes are left alone, so
// the result suits element text but not attribute values.
std::string escape_xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The label goes in front of each message, so it should name the block or item the text came from.
// Blank text passes; build_docx_blocks rejects it itself.
Status check_block_text(std::string_view s, std::string_view label) {
  if (text::scalar_count(s) > kMaxTextChars)
    return fail(invalid_document_args(std::string(label) + " is longer than " + std::to_string(kMaxTextChars) + " characters"));
  // Line breaks need their own check because is_xml_char_text accepts them, while a block or list
  // item is rendered as a single paragraph.
  if (s.find_first_of("\r\n") != std::string_view::npos)
    return fail(invalid_document_args(std::string(label) + " contains a line break; use one block per paragraph"));
  if (!is_xml_char_text(s)) return fail(invalid_document_args(std::string(label) + " contains a character XML 1.0 cannot represent"));
  return {};
}

// Reads the shape of a block, not its meaning. Only a non-object is an error; a field that is
// missing or of the wrong JSON type keeps its default in DocxBlock. Unknown types, missing text
// and bad levels are reported later by build_docx_blocks.
Result<DocxBlock> validate_docx_block(const nlohmann::json& element, std::size_t position) {
  if (!element.is_object()) return fail(invalid_document_args(block_label(position) + " must be an object"));
  DocxBlock block;
  if (auto it = element.find("type"); it != element.end() && it->is_string()) block.type = it->get<std::string>();
  if (auto it = element.find("text"); it != element.end() && it->is_string()) block.text = it->get<std::string>();
  // Entries that are not strings are skipped, so item numbers in later messages count only the
  // kept ones.
  if (auto it = element.find("items"); it != element.end() && it->is_array())
    for (const auto& item : *it)
      if (item.is_string()) block.items.push_back(item.get<std::string>());
  if (auto it = element.find("level"); it != element.end()) {
    // Clamping comes before the narrowing cast. A level of 256 would otherwise wrap to 0, which a
    // heading reads as level 1; as 255 it is rejected for being above 3.
    if (it->is_number_unsigned()) block.level = static_cast<std::uint8_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 255));
    else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
      block.level = static_cast<std::uint8_t>(std::min<std::int64_t>(it->get<std::int64_t>(), 255));
  }
  if (auto it = element.find("align"); it != element.end() && it->is_string()) block.align = it->get<std::string>();
  return block;
}

// Stops at the first bad block. Positions are passed from one so that messages match how a reader
// counts. The limit on the number of blocks is enforced in build_docx_blocks, not here.
Result<std::vector<DocxBlock>> parse_docx_blocks(const nlohmann::json& blocks) {
  if (!blocks.is_array()) return fail(invalid_document_args("blocks must be an array"));
  std::vector<DocxBlock> out;
  out.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) out.push_back(TRY(validate_docx_block(blocks[i], i + 1)));
  return out;
}

// Writes one complete paragraph. The style, align and attribute values go in unescaped, so callers
// must pass known values; only the text is escaped. A num_id puts the paragraph in a list at
// indent level 0.
std::string render_docx_paragraph(std::optional<std::string_view> style, std::optional<std::string_view> align,
                                  std::optional<unsigned> num_id, std::string_view text, bool whole_bold,
                                  std::string_view paragraph_attributes) {
  std::string out = "<w:p";
  // Pasted directly behind the tag name, so a non-empty value has to begin with a space.
  out += paragraph_attributes;
  out += "><w:pPr>";
  // The schema fixes the order of paragraph properties: style, then numbering, then alignment.
  if (style) out += "<w:pStyle w:val=\"" + std::string(*style) + "\"/>";
  if (num_id) out += "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"" + std::to_string(*num_id) + "\"/></w:numPr>";
  if (align) out += "<w:jc w:val=\"" + std::string(*align) + "\"/>";
  out += "</w:pPr>";
  // With the whole paragraph bold there is nothing for "**" to switch, so the markers are stripped
  // and the text becomes one run. "a **b** c" comes out as a bold "a b c".
  if (whole_bold) {
    std::string plain;
    for (std::size_t at = 0;;) {
      const std::size_t marker = text.find("**", at);
      plain += text.substr(at, marker == std::string_view::npos ? std::string_view::npos : marker - at);
      if (marker == std::string_view::npos) break;
      at = marker + 2;
    }
    out += "<w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">" + escape_xml_text(plain) + "</w:t></w:r>";
  } else {
    append_runs(out, text);
  }
  out += "</w:p>";
  return out;
}

// Checks and renders block by block and returns nothing but the error when one fails. The support
// flags tell which styles and lists the target document has; where one is absent, direct
// formatting or typed prefixes are used. The paragraph count rises by one for each spacer, list
// item and text block.
Result<DocxParagraphs> build_docx_blocks(const std::vector<DocxBlock>& blocks, const DocxStyleSupport& support,
                                         std::string_view attributes) {
  if (blocks.empty()) return fail(invalid_document_args("blocks must contain at least one block"));
  if (blocks.size() > kMaxBlocks)
    return fail(invalid_document_args("a document may have at most " + std::to_string(kMaxBlocks) + " blocks"));
  DocxParagraphs out;
  std::uint64_t total_chars = 0;
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const DocxBlock& b = blocks[i];
    const std::size_t n = i + 1;
    std::optional<std::string_view> align;
    // "left" is treated like no alignment at all, so the paragraph takes its alignment from the
    // style.
    if (b.align && *b.align != "left") {
      if (*b.align != "center" && *b.align != "right")
        return fail(invalid_document_args(block_label(n) + ": align must be left, center, or right, not " + quote_value(*b.align)));
      // A view into the block itself, which stays alive in blocks for the whole loop.
      align = *b.align;
    }
    // The last else branch below renders as a plain paragraph whatever reaches it, so a type added
    // here needs its own branch as well.
    static constexpr std::array<std::string_view, 7> kTypes = {"title",   "subtitle", "heading", "paragraph",
                                                               "bullets", "numbered", "spacer"};
    if (std::find(kTypes.begin(), kTypes.end(), b.type) == kTypes.end())
      return fail(invalid_document_args(block_label(n) + ": unknown block type " + quote_value(b.type) +
                               "; use title, subtitle, heading, paragraph, bullets, numbered, or spacer"));
    // A spacer is an empty paragraph; its text, items and level are not looked at.
    if (b.type == "spacer") {
      out.xml += "<w:p" + std::string(attributes) + "/>";
      ++out.paragraphs;
      continue;
    }
    if (b.type == "bullets" || b.type == "numbered") {
      const bool bullets = b.type == "bullets";
      if (b.items.empty()) return fail(invalid_document_args(block_label(n) + " (" + b.type + ") needs at least one item"));
      if (b.items.size() > kMaxListItems)
        return fail(invalid_document_args(block_label(n) + ": a list may have at most " + std::to_string(kMaxListItems) + " items"));
      // The items of a list are all checked before the first one is rendered. An error names both
      // block and item, such as "block #2 item #3".
      for (std::size_t m = 0; m < b.items.size(); ++m) {
        const std::string label = block_label(n) + " item #" + std::to_string(m + 1);
        TRY(check_block_text(b.items[m], label));
        if (text::trim(b.items[m]).empty()) return fail(invalid_document_args(label + " is empty"));
      }
      for (std::size_t m = 0; m < b.items.size(); ++m) {
        // List ids 1 and 2 are the bullet and decimal entries of kNumbering. Without native lists
        // the marker is typed into the text, a bullet sign or "1. ", "2. " and so on, restarting
        // at 1 for each block.
        if (support.native_lists) {
          out.xml += render_docx_paragraph(bullets ? "ListBullet" : "ListNumber", align, bullets ? 1u : 2u, b.items[m],
                                           false, attributes);
        } else {
          const std::string prefix = bullets ? std::string("\xE2\x80\xA2 ") : std::to_string(m + 1) + ". ";
          out.xml += render_docx_paragraph(std::nullopt, align, std::nullopt, prefix + b.items[m], false, attributes);
        }
        ++out.paragraphs;
        // Counts the item's own text without the typed prefix, so the limit does not depend on
        // list support.
        total_chars += text::scalar_count(b.items[m]);
      }
    } else {
      // A missing text turns into an empty one here and is then refused by the blank check.
      const std::string text = b.text.value_or("");
      TRY(check_block_text(text, block_label(n) + " text"));
      if (text::trim(text).empty()) return fail(invalid_document_args(block_label(n) + " (" + b.type + ") needs non-empty text"));
      if (b.type == "title") {
        // Without a Title style the text is made bold as a whole to stand out, which also strips
        // the "**" markers; with the style, markers still switch bold on and off.
        out.xml += support.title_style ? render_docx_paragraph("Title", align, std::nullopt, text, false, attributes)
                                       : render_docx_paragraph(std::nullopt, align, std::nullopt, text, true, attributes);
      } else if (b.type == "subtitle") {
        // Without its style a subtitle becomes an ordinary paragraph, with no bold in its place.
        out.xml += render_docx_paragraph(support.subtitle_style ? std::optional<std::string_view>("Subtitle") : std::nullopt,
                                         align, std::nullopt, text, false, attributes);
      } else if (b.type == "heading") {
        // Only headings look at the level, so other block types accept any value.
        if (b.level > 3)
          return fail(invalid_document_args(block_label(n) + ": heading level must be 1, 2, or 3, not " + std::to_string(b.level)));
        // Level 0 is read as level 1, so levels 0 to 3 are accepted.
        const unsigned level = b.level == 0 ? 1 : b.level;
        const bool styled = level == 1 ? support.heading1_style : level == 2 ? support.heading2_style : support.heading3_style;
        // Held in a named string because render_docx_paragraph receives only a view of it.
        const std::string style = "Heading" + std::to_string(level);
        out.xml += styled ? render_docx_paragraph(style, align, std::nullopt, text, false, attributes)
                          : render_docx_paragraph(std::nullopt, align, std::nullopt, text, true, attributes);
      } else {
        out.xml += render_docx_paragraph(std::nullopt, align, std::nullopt, text, false, attributes);
      }
      ++out.paragraphs;
      total_chars += text::scalar_count(text);
    }
    // Tested after each block, so rendering stops soon after the limit is passed instead of going
    // through the remaining blocks.
    if (total_chars > kMaxDocumentTextChars)
      return fail(document_error(kDocumentTooLarge,
                                 "the document text exceeds " + std::to_string(kMaxDocumentTextChars) + " characters"));
  }
  return out;
}

// Inserts the paragraphs as they are, so they must already be escaped, well-formed XML using the w
// prefix that kDocumentOpen declares. The result includes the XML declaration.
std::string new_document_xml(std::string_view paragraphs_xml) {
  std::string out;
  out.reserve(kDeclaration.size() + kDocumentOpen.size() + paragraphs_xml.size() + kDocumentClose.size());
  out += kDeclaration;
  out += kDocumentOpen;
  out += paragraphs_xml;
  out += kDocumentClose;
  return out;
}

// Packs the given main document with the fixed parts. Time, date and file mode are constants, so
// the entry metadata does not change from one call to the next. finish comes after the last add,
// and a failure at any step returns an error without bytes.
Result<std::string> build_new_docx_package(std::string_view document_xml) {
  zip::Writer writer;
  // Converts the writer's own error into a document error, so TRY can pass it straight up from
  // this function.
  auto add = [&](std::string_view name, std::string_view content) -> Status {
    auto added = writer.add(name, content, zip::kDeflated, zip::kDosTime0, zip::kDosDate1980, 0644);
    if (!added) return fail(document_error(kDocumentWriteFailed, added.error()));
    return {};
  };
  // Only the constant parts get the declaration here.
  auto fixed = [](std::string_view body) { return std::string(kDeclaration) + std::string(body); };
  TRY(add("[Content_Types].xml", fixed(kContentTypes)));
  TRY(add("_rels/.rels", fixed(kPackageRels)));
  TRY(add("word/_rels/document.xml.rels", fixed(kDocumentRels)));
  // Goes in as received, since new_document_xml has already put the declaration in front; a second
  // one would make the XML malformed.
  TRY(add("word/document.xml", document_xml));
  TRY(add("word/styles.xml", fixed(kStyles)));
  TRY(add("word/numbering.xml", fixed(kNumbering)));
  TRY(add("word/settings.xml", fixed(kSettings)));
  auto bytes = writer.finish();
  if (!bytes) return fail(document_error(kDocumentWriteFailed, bytes.error()));
  return std::move(*bytes);
}

}  // namespace orrivel::documents
