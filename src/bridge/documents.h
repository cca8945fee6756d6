// DOCX packages for the agent's document tools: the bounded reading pipeline from a tool path to
// the text model of "word/document.xml", the block model and renderer that write new
// paragraphs, the fixed package of a new document, the rewrite of an existing package with a
// new main part, and the text replacement inside runs. Everything works on bytes in memory and
// keeps no state between calls; the tool executors are in local_tool_broker/documents_tools.h.
//
// Error kinds of this module, with their message forms:
//   "unsupported_document"   <path> " is not a .docx document. Native document tools currently support DOCX."
//   "document_io"            "Could not access " <path> ": " <OS error> " (os error " <n> ")"
//   "not_a_file"             <path> " is not a regular file"
//   "document_too_large"     <path> " is " <size> " bytes; the DOCX limit is 67108864 bytes";
//                            <path> " expanded beyond the 67108864-byte DOCX limit";
//                            "the document text exceeds 120000 characters";
//                            "the appended document.xml would exceed 8388608 bytes";
//                            "The requested replacement expansion is too large";
//                            "The requested replacements would exceed the safe Word XML size limit";
//                            "The revised Word XML exceeds the safe size limit"
//   "invalid_docx"           <path> " is not a valid DOCX ZIP package: " <ZIP reader's reason>;
//                            "The DOCX package does not contain word/document.xml"; <reader's reason>;
//                            "word/document.xml is not valid UTF-8";
//                            <part> " is not safe, well-formed XML: " <parser's reason>;
//                            "word/document.xml has no w:body to append to"; "word/document.xml has an empty body";
//                            "Could not read ZIP entry: " <reader's reason>
//   "document_too_complex"   <path> " contains too many package entries"
//   "document_xml_too_large" <part> " is " <size> " bytes; the limit is 8388608";
//                            "word/document.xml expanded beyond the allowed size"
//   "document_write_failed"  <ZIP writer's reason>; the read-back messages of write and append;
//                            "the rewritten package would exceed 75497472 bytes"
//   "invalid_args"           the block and edit validation messages (see the functions below)
//   "no_match", "ambiguous_match", "replacement_limit"  the replacement refusals
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/documents/xml.h"
#include "bridge/documents/zip.h"
#include "bridge/error.h"

namespace orrivel::documents {

inline constexpr std::uint64_t kDocxMaxBytes = 67108864;
inline constexpr std::uint64_t kDocxMaxEntries = 10000;
inline constexpr std::uint64_t kDocumentXmlMaxBytes = 8388608;
inline constexpr std::size_t kXmlNodesLimit = 500000;
inline constexpr std::uint64_t kReadMaxChars = 40000;
inline constexpr std::string_view kMainPartName = "word/document.xml";
inline constexpr std::string_view kWordNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
static_assert(kWordNamespace.size() == 60);

inline constexpr std::string_view kUnsupportedDocument = "unsupported_document";
inline constexpr std::string_view kDocumentIo = "document_io";
inline constexpr std::string_view kNotAFile = "not_a_file";
inline constexpr std::string_view kDocumentTooLarge = "document_too_large";
inline constexpr std::string_view kInvalidDocx = "invalid_docx";
inline constexpr std::string_view kDocumentTooComplex = "document_too_complex";
inline constexpr std::string_view kDocumentXmlTooLarge = "document_xml_too_large";
inline constexpr std::string_view kDocumentWriteFailed = "document_write_failed";
inline constexpr std::string_view kNoMatch = "no_match";
inline constexpr std::string_view kAmbiguousMatch = "ambiguous_match";
inline constexpr std::string_view kReplacementLimit = "replacement_limit";

// ---- Reading ----

// One text node under a w:t element: its decoded text, the bytes it occupies in the raw
// "word/document.xml", and the 0-based paragraph it belongs to.
struct DocxTextRun {
  std::string text;
  std::uint64_t source_start = 0;
  std::uint64_t source_end = 0;
  std::uint64_t paragraph = 0;
};

// The runs grouped by paragraph (in document order within each), and the number of w:p
// elements in the whole document.
struct DocxTextModel {
  std::vector<DocxTextRun> runs;
  std::uint64_t paragraphs = 0;
};

ErrorRecord document_error(std::string_view kind, std::string message);
ErrorRecord document_io_error(const std::filesystem::path& path, int os_error);

// The tool path resolution of the file tools, errors unchanged.
Result<std::filesystem::path> resolve_document_path(std::string_view argument);
// "docx" in any ASCII case after the last dot of the final component (a leading dot alone
// does not start an extension). Touches nothing on disk.
Status require_docx_extension(const std::filesystem::path& path);
// The extension test, then the whole file (links followed) read once, at most 64 MiB also
// while reading.
Result<std::string> open_docx_bounded(const std::filesystem::path& path);
// The ZIP directory of the bytes (which must outlive the reader), at most 10000 entries.
Result<zip::Reader> open_docx_archive(const std::filesystem::path& path, std::string_view bytes);
// The main part, recorded and actual size at most 8 MiB, valid UTF-8.
Result<std::string> read_document_xml(const zip::Reader& archive);
// Parsed with no DTD and at most 500000 nodes; the text of every w:t's text children, each
// counted in its nearest paragraph only.
Result<DocxTextModel> parse_document_xml(std::string_view xml);
std::vector<std::string> paragraph_texts(const DocxTextModel& model);
// The paragraph texts joined by line feeds.
std::string document_text(const DocxTextModel& model);

// XML of a package part with the settings of the main part; "invalid_docx" with
// <part> " is not safe, well-formed XML: " on failure.
Result<xml::Document> parse_package_xml(std::string_view part_name, std::string_view text);
// The index of the WordprocessingML namespace in the document's URI table, kNone when unused.
std::uint32_t word_namespace(const xml::Document& doc);
bool is_w_element(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node, std::string_view local);
std::optional<std::string_view> w_attribute(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node,
                                            std::string_view local);
std::optional<std::string> w_style_id(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node);

// ---- Blocks and the new package ----

inline constexpr std::size_t kMaxBlocks = 400;
inline constexpr std::size_t kMaxListItems = 100;
inline constexpr std::size_t kMaxTextChars = 20000;
inline constexpr std::size_t kMaxDocumentTextChars = 120000;

struct DocxBlock {
  std::string type;
  std::optional<std::string> text;
  std::vector<std::string> items;
  std::uint8_t level = 1;
  std::optional<std::string> align;
};

struct DocxStyleSupport {
  bool title_style = false;
  bool subtitle_style = false;
  bool heading1_style = false;
  bool heading2_style = false;
  bool heading3_style = false;
  bool native_lists = false;
};

struct DocxParagraphs {
  std::string xml;
  std::uint64_t paragraphs = 0;
};

// "blocks must be an array"; "block #" N " must be an object".
Result<std::vector<DocxBlock>> parse_docx_blocks(const nlohmann::json& blocks);
Result<DocxBlock> validate_docx_block(const nlohmann::json& element, std::size_t position);
// Validates every block, then renders them; the first refusal ends it (messages in the .cpp).
Result<DocxParagraphs> build_docx_blocks(const std::vector<DocxBlock>& blocks, const DocxStyleSupport& support,
                                         std::string_view paragraph_attributes);
// label " is longer than 20000 characters"; label " contains a line break; use one block per
// paragraph"; label " contains a character XML 1.0 cannot represent".
Status check_block_text(std::string_view text, std::string_view label);
bool is_xml_char_text(std::string_view text);
std::string escape_xml_text(std::string_view text);
std::string render_docx_paragraph(std::optional<std::string_view> style, std::optional<std::string_view> align,
                                  std::optional<unsigned> num_id, std::string_view text, bool whole_bold,
                                  std::string_view paragraph_attributes);
// The main part of a new package around already rendered paragraphs.
std::string new_document_xml(std::string_view paragraphs_xml);
// The seven entries of a new package, deterministic; "document_write_failed" on a writer fault.
Result<std::string> build_new_docx_package(std::string_view document_xml);

// ---- Extending and rewriting a package ----

// Nothing for an absent or unopenable entry; the text (invalid UTF-8 replaced) otherwise.
Result<std::optional<std::string>> read_optional_package_part(const zip::Reader& archive, std::string_view part_name);
DocxStyleSupport read_docx_styles(const std::optional<std::string>& styles, const std::optional<std::string>& numbering);

struct DocxBodyInsertion {
  std::uint64_t offset = 0;
  bool needs_w_declaration = false;
};
Result<DocxBodyInsertion> append_to_docx_body(std::string_view document_xml);
// The attribute every appended paragraph carries when the root does not bind w itself.
std::string_view w_declaration_attribute();

// Every entry of the archive in its central-directory order, copied in stored form, except the
// main part, written anew with `document_xml`.
Result<std::string> rewrite_docx_package(const zip::Reader& archive, std::string_view document_xml);

// ---- Replacing text ----

inline constexpr std::uint64_t kMaxReplacements = 10000;

struct DocxEdit {
  std::string oldText;
  std::string newText;
  bool replaceAll = false;
};

struct ReplaceOutcome {
  std::string document_xml;
  std::uint64_t replacements = 0;
};

// Applies the edits in order, each on the result of the one before; nothing is written.
Result<ReplaceOutcome> apply_docx_edits(std::string_view document_xml, const std::vector<DocxEdit>& edits);

// Exposed for tests of the matching rules.
struct TextRange {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::vector<TextRange> find_matches(std::string_view paragraph, std::string_view pattern);
std::vector<std::string> match_words(std::string_view text);
std::string clip_chars(std::string_view text, std::size_t n);

// Byte offset of the n-th scalar value of valid UTF-8 (the size when n is past the end).
std::size_t byte_offset_of_char(std::string_view utf8, std::uint64_t n);

}  // namespace orrivel::documents
