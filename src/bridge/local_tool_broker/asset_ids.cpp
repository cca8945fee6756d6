/*
 * Turns a tool's JSON output into one id for the thing the call touched. effect_subject matches
 * the tool name against fixed groups, picks the output member that group uses and joins a prefix
 * with either the SHA-256 or the plain text of it. The helpers hand a missing or non-string member
 * on as a null pointer, so a failed lookup ends as no id and not as an error.
 */
#include "bridge/local_tool_broker/asset_ids.h"

#include <array>
#include <initializer_list>

#include "bridge/secure_random.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// The result points into `object`, so it must not outlive it. Null stands alike for a missing
// member, a non-string and a non-object.
const std::string* text_member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// Empty text gives no id; otherwise all empty texts would share one digest and look like the same
// asset.
std::optional<std::string> hashed(std::string_view prefix, const std::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  return std::string(prefix) + sha256_hex(*text);
}

std::optional<std::string> verbatim(std::string_view prefix, const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return std::string(prefix) + *text;
}

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

const json& member_or_null(const json& object, const char* key) {
  // Static because a reference to it is returned; text_member then turns this null into a null
  // pointer.
  static const json null;
  auto it = object.find(key);
  return it == object.end() ? null : *it;
}

}  // namespace

std::string local_file_asset_id(std::string_view bytes) { return "local-file:sha256:" + sha256_hex(bytes); }

std::optional<std::string> effect_subject(std::string_view tool, const nlohmann::json& output) {
  if (!output.is_object()) return std::nullopt;
  // The output's own id wins over every tool rule and gets no prefix.
  if (const std::string* id = text_member(output, "assetId")) return *id;

  constexpr std::string_view kPath = "local-path:sha256:";
  if (one_of(tool, {"files.read", "files.list", "files.edit", "files.write", "files.mkdir", "files.trash",
                    "attachments.read", "screen.capture", "memory.read", "memory.append", "skills.save",
                    "tools.authored.save", "tools.authored.review", "agents.save", "documents.read", "documents.write",
                    "documents.append", "documents.replace"})) {
    // The first non-empty text wins: with an empty `path`, no `outputPath` and `to` "/a", the id
    // hashes "/a".
    for (const char* key : {"path", "outputPath", "to"})
      if (auto subject = hashed(kPath, text_member(output, key))) return subject;
    return std::nullopt;
  }
  if (one_of(tool, {"files.move", "files.copy"})) return hashed(kPath, text_member(output, "to"));
  if (one_of(tool, {"files.delete", "files.deletePermanent", "image.create", "image.edit", "image.remix"}))
    return hashed(kPath, text_member(output, "path"));
  if (tool == "librarian.index") return hashed(kPath, text_member(output, "root"));
  if (one_of(tool, {"web.fetch", "browser.open", "browser.navigate", "browser.snapshot", "browser.extract"}))
    return hashed("web-page:sha256:", text_member(output, "url"));
  if (tool == "git.init") return hashed("git-repository:sha256:", text_member(output, "gitDir"));
  if (tool == "git.commit") return verbatim("git-commit:", text_member(output, "commit"));
  if (one_of(tool, {"jobs.create", "jobs.cancel"})) return verbatim("job:", text_member(member_or_null(output, "job"), "id"));
  if (one_of(tool, {"mail.draft", "mail.send"})) return verbatim("mail-message:", text_member(output, "messageId"));
  if (one_of(tool, {"channels.connect", "channels.enableTeams", "channels.pair"}))
    return verbatim("channel:", text_member(member_or_null(output, "state"), "channelId"));
  if (one_of(tool, {"channels.send", "telegram.notify"})) {
    const std::string* id = text_member(output, "channelId");
    // `chatId` counts only when `channelId` is missing or not a string; an empty `channelId` is
    // still used.
    return verbatim("channel-message:", id != nullptr ? id : text_member(output, "chatId"));
  }
  return std::nullopt;
}

}  // namespace orrivel::local_tool_broker
