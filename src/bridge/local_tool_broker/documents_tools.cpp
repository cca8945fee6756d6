/*
 * Runs the four document executors, which either cut a text window out of a docx file or build a
 * whole package in memory and then publish it. Each starts with the host pin; the three that write
 * also pass the effect gate and change the disk only through write_under_contract, the last step
 * that can fail. Until then a refusal leaves the target as it was, because TRY returns the first
 * error at once. Nothing is kept between calls: paths, bytes and the contract live in locals, and
 * the returned reference ties a result to its rollback.
 */
#include "bridge/local_tool_broker/documents_tools.h"

#include <sys/stat.h>

#include <limits>
#include <optional>

#include "bridge/documents.h"
#include "bridge/files.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/asset_ids.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::local_tool_broker {
namespace {

namespace docs = orrivel::documents;

// Examined without following a final link: nothing there (or nothing examinable) is an unborn
// file; only a regular file may be replaced.
Status check_output_path(const std::filesystem::path& path) {
  struct stat st{};
  // lstat and not stat: stat would describe the file behind a link, so the S_ISLNK test below
  // could never match.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return fail("unsafe_output_path", "outputPath is a symbolic link");
  if (!S_ISREG(st.st_mode))
    return fail("unsafe_output_path", "outputPath must be an existing regular file or an unborn file");
  return {};
}

// The one lasting effect of a mutating document tool: the bytes published under a new
// contract on the one target. With `read_back`, the tool built them from the target's own bytes,
// so the snapshot must hold exactly those: a change made meanwhile would otherwise be lost.
Result<std::string> write_under_contract(const files::RollbackScope& scope, std::chrono::nanoseconds time_to_live,
                                         const std::filesystem::path& path, std::string_view bytes,
                                         std::optional<std::string_view> read_back = std::nullopt) {
  // The contract has to exist before the write, since its manifest records the target's earlier
  // content; taken afterwards it would describe the new bytes.
  const files::RollbackContract contract = TRY(
      files::create_rollback_contract(scope, files::RollbackOperation::binary_write, {path.string()}, time_to_live));
  if (read_back) {
    const files::RollbackManifest manifest = TRY(files::load_rollback_manifest(contract));
    // A manifest without targets and a target without a content digest both end as nullopt here,
    // and the next test refuses either one.
    const std::optional<std::string>& snapshotted =
        manifest.targets.empty() ? std::nullopt : manifest.targets.front().contentSha256;
    // If the tool read version A and another program saved version B before the contract was made,
    // the snapshot carries B's digest, which differs from that of A: the call stops and B stays on
    // disk.
    if (!snapshotted || *snapshotted != sha256_hex(*read_back))
      return fail("rollback_prestate_mismatch",
                  files::display_path(path) + " changed while it was being read; nothing was written");
  }
  const files::GovernedWriteOutcome outcome = TRY(files::write_binary_file_governed(contract, scope, path.string(), bytes));
  return outcome.rollback_reference;
}

}  // namespace

// Extracts the text of the whole document first and cuts the window afterwards, so the totals
// describe the full document whatever window was asked for. It passes no effect gate and needs no
// rollback scope.
Result<nlohmann::ordered_json> documents_read_tool(const local_tool_host::HostPin& pin, std::string_view path_argument,
                                                   std::uint64_t offset_chars, std::uint64_t max_chars) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::filesystem::path path = TRY(docs::resolve_document_path(path_argument));
  const std::string bytes = TRY(docs::open_docx_bounded(path));
  const std::string asset_id = local_file_asset_id(bytes);
  const docs::zip::Reader archive = TRY(docs::open_docx_archive(path, bytes));
  const std::string xml = TRY(docs::read_document_xml(archive));
  const docs::DocxTextModel model = TRY(docs::parse_document_xml(xml));
  const std::string text = docs::document_text(model);

  if (max_chars < 1 || max_chars > docs::kReadMaxChars)
    return fail("invalid_args", "maxChars must be between 1 and " + std::to_string(docs::kReadMaxChars));
  const std::uint64_t total = text::scalar_count(text);
  // An offset equal to the total is accepted and yields empty content, so a caller paging forward
  // can land exactly on the end without an error.
  if (offset_chars > total)
    return fail("invalid_args", "offsetChars " + std::to_string(offset_chars) + " exceeds the document's " +
                                    std::to_string(total) + " extracted characters");
  // Saturates instead of wrapping: a wrapped sum would fall below offset_chars, and the
  // subtraction content_end - offset_chars further down would underflow.
  const std::uint64_t end = max_chars > std::numeric_limits<std::uint64_t>::max() - offset_chars
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset_chars + max_chars;
  // With 100000 characters, offset 70000 and maxChars 40000, end is 110000 and content_end 100000;
  // with offset 50000 both are 90000.
  const std::uint64_t content_end = std::min(end, total);
  const std::size_t from = docs::byte_offset_of_char(text, offset_chars);
  // The second lookup starts at `from`, so it counts only the window's characters, and adding
  // `from` makes the result a position in the full text. For "éab" with offset 1 and maxChars 1,
  // from is 2 and to is 3, which gives "a".
  const std::size_t to = from + docs::byte_offset_of_char(std::string_view(text).substr(from), content_end - offset_chars);

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assetId"] = asset_id;
  out["path"] = files::display_path(path);
  out["content"] = text.substr(from, to - from);
  out["paragraphs"] = model.paragraphs;
  out["bytes"] = bytes.size();
  out["contentStartChars"] = offset_chars;
  out["contentEndChars"] = content_end;
  out["totalChars"] = total;
  // Uses the unclamped end: a window that stops exactly at the last character, or reaches beyond
  // it, is not truncated.
  out["truncated"] = end < total;
  return out;
}

// Renders the blocks to paragraphs, wraps them in a new main part, parses that part again as a
// check and only then packs and publishes it.
Result<nlohmann::ordered_json> documents_write_tool(const local_tool_host::HostPin& pin, const files::RollbackScope& scope,
                                                    std::chrono::nanoseconds time_to_live,
                                                    std::string_view output_argument, const nlohmann::json& blocks_json) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::vector<docs::DocxBlock> blocks = TRY(docs::parse_docx_blocks(blocks_json));
  TRY(effect_gate());
  const std::filesystem::path path = TRY(docs::resolve_document_path(output_argument));
  TRY(docs::require_docx_extension(path));
  TRY(check_output_path(path));
  // Every style support flag is set because the package is built here from scratch;
  // documents_append_tool has to derive the flags from the file instead.
  const docs::DocxParagraphs rendered = TRY(docs::build_docx_blocks(blocks, {true, true, true, true, true, true}, ""));
  const std::string xml = docs::new_document_xml(rendered.xml);
  const docs::DocxTextModel model = TRY(docs::parse_document_xml(xml));
  // Compares what the reader finds with what the builder says it wrote, so a mismatch is caught
  // while the target is still untouched.
  if (model.paragraphs != rendered.paragraphs)
    return fail("document_write_failed", "the generated document did not read back with the expected paragraphs");
  const std::string bytes = TRY(docs::build_new_docx_package(xml));
  const std::string asset_id = local_file_asset_id(bytes);
  // Passes no read_back: the new bytes owe nothing to the old content, so a change to the target
  // in the meantime does not make them wrong.
  const std::string reference = TRY(write_under_contract(scope, time_to_live, path, bytes));

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assetId"] = asset_id;
  out["outputPath"] = files::display_path(path);
  out["paragraphs"] = rendered.paragraphs;
  out["bytes"] = bytes.size();
  out["rollbackReference"] = reference;
  return out;
}

// Splices newly rendered paragraphs into the existing main part, checks the paragraph count, and
// repacks the archive around the revised part. The source bytes are kept to the end, because the
// write compares them with the snapshot.
Result<nlohmann::ordered_json> documents_append_tool(const local_tool_host::HostPin& pin, const files::RollbackScope& scope,
                                                     std::chrono::nanoseconds time_to_live, std::string_view path_argument,
                                                     const nlohmann::json& blocks_json) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::vector<docs::DocxBlock> blocks = TRY(docs::parse_docx_blocks(blocks_json));
  TRY(effect_gate());
  const std::filesystem::path path = TRY(docs::resolve_document_path(path_argument));
  TRY(docs::require_docx_extension(path));
  const std::string source = TRY(docs::open_docx_bounded(path));
  const std::string source_asset_id = local_file_asset_id(source);
  const docs::zip::Reader archive = TRY(docs::open_docx_archive(path, source));
  const std::string xml = TRY(docs::read_document_xml(archive));
  // Counted before the splice as the baseline for the check on the revised text.
  const std::uint64_t before = TRY(docs::parse_document_xml(xml)).paragraphs;
  const std::optional<std::string> styles = TRY(docs::read_optional_package_part(archive, "word/styles.xml"));
  const std::optional<std::string> numbering = TRY(docs::read_optional_package_part(archive, "word/numbering.xml"));
  const docs::DocxStyleSupport support = docs::read_docx_styles(styles, numbering);
  const docs::DocxBodyInsertion insertion = TRY(docs::append_to_docx_body(xml));
  // When the insertion point reports that it needs the w declaration, the added markup brings its
  // own, so that its prefix resolves there.
  const docs::DocxParagraphs added = TRY(docs::build_docx_blocks(
      blocks, support, insertion.needs_w_declaration ? docs::w_declaration_attribute() : std::string_view{}));

  const std::size_t offset = static_cast<std::size_t>(insertion.offset);
  // Tested on the sum of the sizes before the revised text is allocated; a result of exactly the
  // maximum still passes.
  if (xml.size() + added.xml.size() > docs::kDocumentXmlMaxBytes)
    return fail(std::string(docs::kDocumentTooLarge),
                "the appended document.xml would exceed " + std::to_string(docs::kDocumentXmlMaxBytes) + " bytes");
  std::string revised;
  revised.reserve(xml.size() + added.xml.size());
  // Copies the text before the offset, the new paragraphs, then the rest: with 1000 bytes, offset
  // 900 and 200 added, bytes 0 to 899 come first and 900 to 999 last, 1200 in all.
  revised.append(xml, 0, offset);
  revised += added.xml;
  revised.append(xml, offset);
  const std::uint64_t after = TRY(docs::parse_document_xml(revised)).paragraphs;
  // A document of 12 paragraphs given 3 more must read back as 15; another count means the splice
  // disturbed the structure, and nothing is written.
  if (after != before + added.paragraphs)
    return fail("document_write_failed", "the appended document did not read back with the expected paragraphs");
  const std::string bytes = TRY(docs::rewrite_docx_package(archive, revised));
  const std::string asset_id = local_file_asset_id(bytes);
  // Hands over `source` because the new package was derived from it; without it, an edit saved
  // since the read would be overwritten unnoticed.
  const std::string reference = TRY(write_under_contract(scope, time_to_live, path, bytes, source));

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assetId"] = asset_id;
  out["sourceAssetId"] = source_asset_id;
  out["path"] = files::display_path(path);
  out["paragraphsAdded"] = added.paragraphs;
  out["paragraphs"] = after;
  out["bytes"] = bytes.size();
  out["listRendering"] = support.native_lists ? "native" : "text";
  out["rollbackReference"] = reference;
  return out;
}

// Applies the edits to the source's main part in memory and repacks the source archive with the
// result.
Result<nlohmann::ordered_json> documents_replace_tool(const local_tool_host::HostPin& pin,
                                                      const files::RollbackScope& scope,
                                                      std::chrono::nanoseconds time_to_live,
                                                      std::string_view source_argument, std::string_view output_argument,
                                                      const std::vector<docs::DocxEdit>& edits) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(effect_gate());
  if (edits.empty()) return fail("invalid_args", "edits must contain at least one replacement");
  const std::filesystem::path source_path = TRY(docs::resolve_document_path(source_argument));
  const std::filesystem::path output_path = TRY(docs::resolve_document_path(output_argument));
  TRY(docs::require_docx_extension(output_path));
  // Compared after both paths are resolved, not on the arguments as given, and before the source
  // is opened.
  if (files::same_path(source_path, output_path))
    return fail("source_overwrite_refused",
                "documents.replace always writes a separate revised copy; outputPath must differ from sourcePath");
  TRY(check_output_path(output_path));
  const std::string source = TRY(docs::open_docx_bounded(source_path));
  const std::string source_asset_id = local_file_asset_id(source);
  const docs::zip::Reader archive = TRY(docs::open_docx_archive(source_path, source));
  const std::string xml = TRY(docs::read_document_xml(archive));
  const docs::ReplaceOutcome revised = TRY(docs::apply_docx_edits(xml, edits));
  const std::string bytes = TRY(docs::rewrite_docx_package(archive, revised.document_xml));
  const std::string asset_id = local_file_asset_id(bytes);
  // No read_back here: the bytes come from the source file, not from the output path being
  // replaced.
  const std::string reference = TRY(write_under_contract(scope, time_to_live, output_path, bytes));

  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assetId"] = asset_id;
  out["sourceAssetId"] = source_asset_id;
  out["sourcePath"] = files::display_path(source_path);
  out["outputPath"] = files::display_path(output_path);
  out["replacements"] = revised.replacements;
  out["bytes"] = bytes.size();
  out["rollbackReference"] = reference;
  return out;
}

}  // namespace orrivel::local_tool_broker
