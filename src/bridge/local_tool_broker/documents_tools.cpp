#include "bridge/local_tool_broker/documents_tools.h"

#include <limits>

#include "bridge/documents.h"
#include "bridge/files.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::local_tool_broker {
namespace {

namespace docs = orrivel::documents;

std::string local_file_asset_id(std::string_view bytes) { return "local-file:sha256:" + sha256_hex(bytes); }

}  // namespace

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
  if (offset_chars > total)
    return fail("invalid_args", "offsetChars " + std::to_string(offset_chars) + " exceeds the document's " +
                                    std::to_string(total) + " extracted characters");
  const std::uint64_t end = max_chars > std::numeric_limits<std::uint64_t>::max() - offset_chars
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset_chars + max_chars;
  const std::uint64_t content_end = std::min(end, total);
  const std::size_t from = docs::byte_offset_of_char(text, offset_chars);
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
  out["truncated"] = end < total;
  return out;
}

}  // namespace orrivel::local_tool_broker
