/*
 * Takes a DOCX file from a path to a text model, with a limit at each stage. The intended order is
 * open_docx_bounded for the bytes, open_docx_archive for the ZIP directory, read_document_xml for
 * the main part and parse_document_xml for the runs, which paragraph_texts and document_text turn
 * into plain text. Each stage reports its own failure as an ErrorRecord, so later stages can rely
 * on the limits checked before them. The namespace helpers here also serve the code that extends
 * packages.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/documents.h"
#include "bridge/files.h"
#include "bridge/fsutil.h"
#include "bridge/text.h"

namespace orrivel::documents {

ErrorRecord document_error(std::string_view kind, std::string message) {
  return ErrorRecord{std::string(kind), std::move(message)};
}

ErrorRecord document_io_error(const std::filesystem::path& path, int os_error) {
  return document_error(kDocumentIo, "Could not access " + files::display_path(path) + ": " + errno_text(os_error) +
                                         " (os error " + std::to_string(os_error) + ")");
}

Result<std::filesystem::path> resolve_document_path(std::string_view argument) {
  return files::resolve_tool_path(argument);
}

Status require_docx_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  bool ok = false;
  // Exactly four characters must follow the last dot: "a.docx" has 6 - 1 - 1 = 4, while
  // "a.docx.bak" fails on "bak" and a bare ".docx" fails because its dot is at 0.
  if (dot != std::string::npos && dot != 0 && name.size() - dot - 1 == 4) {
    ok = true;
    const char* want = "docx";
    for (std::size_t i = 0; i < 4; ++i)
      if ((name[dot + 1 + i] | 0x20) != want[i]) ok = false;
  }
  if (ok) return {};
  return fail(document_error(kUnsupportedDocument, files::display_path(path) +
                                                       " is not a .docx document. Native document tools currently "
                                                       "support DOCX."));
}

Result<std::string> open_docx_bounded(const std::filesystem::path& path) {
  TRY(require_docx_extension(path));
  // Links are followed, so both the name handed in and the file it leads to must lie outside the
  // protected places.
  TRY(files::check_protected_path(path));
  const auto not_a_file = [&] {
    return document_error(kNotAFile, files::display_path(path) + " is not a regular file");
  };
  // Opening a device can act (a watchdog, a terminal): only a regular file is opened.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return fail(document_io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_a_file());
  // Non-blocking, so that a FIFO swapped in since is refused below instead of waiting for a
  // writer; reads of a regular file ignore the flag.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(document_io_error(path, errno));
  // The path is checked again from the open descriptor, because a link could have been repointed
  // since the check on the name.
  TRY(files::check_protected_path(TRY(files::verify_fd_identity(fd.get()))));
  // Type and size are now taken from the descriptor that will be read, not from the earlier stat,
  // which may have described another file.
  if (::fstat(fd.get(), &st) != 0) return fail(document_io_error(path, errno));
  if (!S_ISREG(st.st_mode)) return fail(not_a_file());
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size > kDocxMaxBytes)
    return fail(document_error(kDocumentTooLarge, files::display_path(path) + " is " + std::to_string(size) +
                                                      " bytes; the DOCX limit is " + std::to_string(kDocxMaxBytes) +
                                                      " bytes"));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(size));
  // One byte above the cap, so growth during reading shows: a file of exactly 67108864 bytes
  // passes, while one that reaches 67108865 stops the loop and is refused below.
  const std::uint64_t limit = kDocxMaxBytes + 1;
  char chunk[65536];
  while (bytes.size() < limit) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size()));
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      // A signal that interrupts the read before any data arrives is no failure; the same read is
      // tried again.
      if (errno == EINTR) continue;
      return fail(document_io_error(path, errno));
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (bytes.size() > kDocxMaxBytes)
    return fail(document_error(kDocumentTooLarge, files::display_path(path) + " expanded beyond the " +
                                                      std::to_string(kDocxMaxBytes) + "-byte DOCX limit"));
  return bytes;
}

Result<zip::Reader> open_docx_archive(const std::filesystem::path& path, std::string_view bytes) {
  bool too_many = false;
  auto reader = zip::Reader::open(bytes, kDocxMaxEntries, too_many);
  // Tested before the reader's own result, so that an archive over the entry limit is reported as
  // too complex and not as an invalid ZIP.
  if (too_many)
    return fail(document_error(kDocumentTooComplex, files::display_path(path) + " contains too many package entries"));
  if (!reader)
    return fail(document_error(kInvalidDocx,
                               files::display_path(path) + " is not a valid DOCX ZIP package: " + reader.error()));
  return std::move(*reader);
}

Result<std::string> read_document_xml(const zip::Reader& archive) {
  const zip::Entry* entry = archive.find(kMainPartName);
  if (entry == nullptr || !zip::openable(archive, *entry))
    return fail(document_error(kInvalidDocx, "The DOCX package does not contain word/document.xml"));
  if (entry->uncompressed_size > kDocumentXmlMaxBytes)
    return fail(document_error(kDocumentXmlTooLarge, "word/document.xml is " + std::to_string(entry->uncompressed_size) +
                                                         " bytes; the limit is " + std::to_string(kDocumentXmlMaxBytes)));
  // The recorded size is only the archive's claim, so the read is bounded too. The extra byte
  // separates a part that ends exactly at the limit from one that goes beyond it.
  auto data = archive.read(*entry, kDocumentXmlMaxBytes + 1);
  if (!data) return fail(document_error(kInvalidDocx, data.error()));
  if (data->size() > kDocumentXmlMaxBytes)
    return fail(document_error(kDocumentXmlTooLarge, "word/document.xml expanded beyond the allowed size"));
  // Invalid bytes are refused here, not replaced as in read_optional_package_part: a replacement
  // could change the length and shift the source offsets that text runs keep.
  if (!text::is_valid_utf8(*data)) return fail(document_error(kInvalidDocx, "word/document.xml is not valid UTF-8"));
  return std::move(*data);
}

Result<xml::Document> parse_package_xml(std::string_view part_name, std::string_view text) {
  auto doc = xml::parse(text, kXmlNodesLimit);
  if (!doc)
    return fail(document_error(kInvalidDocx, std::string(part_name) + " is not safe, well-formed XML: " + doc.error()));
  return std::move(*doc);
}

// Callers look this index up once per document and then compare integers per node. It belongs to
// that document's URI table and means nothing for another document.
std::uint32_t word_namespace(const xml::Document& doc) {
  for (std::uint32_t i = 0; i < doc.uris.size(); ++i)
    if (doc.uris[i] == kWordNamespace) return i;
  return xml::kNone;
}

bool is_w_element(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node, std::string_view local) {
  const xml::Node& n = doc.nodes[node];
  // The kNone test makes every lookup fail in a document that does not use the Word namespace;
  // without it, a node whose ns is also kNone could match on its local name alone.
  return word_ns != xml::kNone && n.kind == xml::NodeKind::element && n.ns == word_ns && n.local == local;
}

std::optional<std::string_view> w_attribute(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node,
                                            std::string_view local) {
  if (word_ns == xml::kNone) return std::nullopt;
  const xml::Node& n = doc.nodes[node];
  for (std::uint32_t a = n.attr_begin; a < n.attr_end; ++a)
    if (doc.attributes[a].ns == word_ns && doc.attributes[a].local == local) return doc.attributes[a].value;
  return std::nullopt;
}

std::optional<std::string> w_style_id(const xml::Document& doc, std::uint32_t word_ns, std::uint32_t node) {
  auto v = w_attribute(doc, word_ns, node, "styleId");
  if (!v) return std::nullopt;
  // Returns a copy, so the id stays usable after the parsed document is gone, as read_docx_styles
  // needs for its set.
  return std::string(*v);
}

Result<DocxTextModel> parse_document_xml(std::string_view xml_text) {
  auto parsed = xml::parse(xml_text, kXmlNodesLimit);
  if (!parsed)
    return fail(document_error(kInvalidDocx, "word/document.xml is not safe, well-formed XML: " + parsed.error()));
  const xml::Document& doc = *parsed;
  const std::uint32_t w = word_namespace(doc);

  // Nodes are stored in document order and every parent comes before its children, so one
  // forward pass gives each node its nearest enclosing paragraph.
  constexpr std::uint64_t kNoParagraph = ~std::uint64_t{0};
  // Node 0 is not visited and keeps kNoParagraph, so elements outside any paragraph inherit that
  // value through their parents.
  std::vector<std::uint64_t> paragraph_of(doc.nodes.size(), kNoParagraph);
  std::vector<bool> is_text_holder(doc.nodes.size(), false);
  DocxTextModel model;
  std::vector<DocxTextRun> found;
  for (std::uint32_t i = 1; i < doc.nodes.size(); ++i) {
    const xml::Node& n = doc.nodes[i];
    if (n.kind == xml::NodeKind::element) {
      if (is_w_element(doc, w, i, "p")) {
        // Numbers follow the order in which paragraphs open. If paragraph 0 contains a text box
        // with its own paragraph, that one becomes 1, and text after the box is still 0 because it
        // looks at its parent, not at the last paragraph seen.
        paragraph_of[i] = model.paragraphs++;
      } else {
        paragraph_of[i] = paragraph_of[n.parent];
        is_text_holder[i] = is_w_element(doc, w, i, "t");
      }
    } else if (n.kind == xml::NodeKind::text && is_text_holder[n.parent] && paragraph_of[n.parent] != kNoParagraph) {
      // Only direct text children of a w:t inside a paragraph arrive here; text in an element
      // nested within the w:t, or in a w:t outside any paragraph, is left out.
      found.push_back({n.text, n.source_start, n.source_end, paragraph_of[n.parent]});
    }
  }
  // Grouped by paragraph, document order kept inside each group (a text box's paragraph sits
  // inside its outer paragraph's runs in the source).
  std::vector<std::size_t> counts(model.paragraphs + 1, 0);
  // A stable counting sort. For runs of paragraphs 0, 1, 0 the tallies are 0, 2, 1 and the running
  // sums 0, 2, 3, so paragraph 0 starts at slot 0 and paragraph 1 at slot 2. The runs land in
  // slots 0, 2 and 1.
  for (const DocxTextRun& r : found) ++counts[r.paragraph + 1];
  for (std::size_t p = 1; p < counts.size(); ++p) counts[p] += counts[p - 1];
  model.runs.resize(found.size());
  for (DocxTextRun& r : found) model.runs[counts[r.paragraph]++] = std::move(r);
  return model;
}

std::vector<std::string> paragraph_texts(const DocxTextModel& model) {
  // Sized by the paragraph count, not by the runs, so a paragraph without text keeps an empty
  // string and each index equals the paragraph number.
  std::vector<std::string> texts(model.paragraphs);
  for (const DocxTextRun& r : model.runs) texts[r.paragraph] += r.text;
  return texts;
}

std::string document_text(const DocxTextModel& model) {
  std::string out;
  const auto texts = paragraph_texts(model);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // The separator goes between paragraphs only: three paragraphs give two line feeds, and an
    // empty one shows as an empty line.
    if (i > 0) out.push_back('\n');
    out += texts[i];
  }
  return out;
}

std::size_t byte_offset_of_char(std::string_view utf8, std::uint64_t n) {
  std::size_t i = 0;
  while (i < utf8.size() && n > 0) {
    // Steps over a lead byte and then its continuation bytes (binary 10xxxxxx). In "aéb", stored
    // as 61 C3 A9 62, n = 2 gives offset 3, so a cut there does not split a character.
    ++i;
    while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

}  // namespace orrivel::documents
