/*
 * Builds the sentence a person reads before approving a material call. approval_prompt_text
 * chooses the wording by tool name, and text taken from the call goes through prompt_quoted_part,
 * which drops hidden characters and limits the length. Where a named argument is missing or is not
 * a string, the wording uses a fallback or leaves that part out, so odd arguments still give a
 * prompt.
 */
#include "bridge/local_tool_broker/approval_prompt.h"

#include "bridge/text.h"

namespace orrivel::local_tool_broker {
namespace {

// Characters that could break the sentence or change how it reads without being seen.
bool hidden_or_breaking(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;              // control characters
  if (c == 0x2028 || c == 0x2029) return true;                         // line and paragraph separators
  if (c == 0x061C || c == 0x200E || c == 0x200F) return true;          // bidirectional marks
  if (c >= 0x202A && c <= 0x202E) return true;                         // embeddings and overrides
  return c >= 0x2066 && c <= 0x2069;                                   // isolates
}

// The fallback covers a missing key, a value of another type and arguments that are no object; an
// empty string is returned as it is.
std::string arg_text(const nlohmann::json& args, const char* key, std::string_view fallback) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(fallback);
}

std::string quoted(const nlohmann::json& args, const char* key, std::string_view fallback) {
  return prompt_quoted_part(arg_text(args, key, fallback), kPromptQuotedChars);
}

}  // namespace

// The limit counts decoded characters that were kept, not bytes, and the cut mark comes on top of
// it.
std::string prompt_quoted_part(std::string_view text, std::size_t limit, bool mark_cut) {
  std::string out;
  out.reserve(text.size());
  std::size_t kept = 0;
  // No increment in the loop header: decode_next moves pos past the character it reads.
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = text::decode_next(text, pos);
    // Skipped before the limit is tested, so hidden characters neither use up the limit nor cause
    // a cut mark. With limit 3, "abc" followed by U+200E stays "abc", while "abcd" becomes "abc"
    // and the mark.
    if (hidden_or_breaking(c)) continue;
    if (kept == limit) {
      if (mark_cut) out += "\u2026";
      break;
    }
    text::append_utf8(out, c);
    ++kept;
  }
  return out;
}

std::string approval_prompt_text(const InvocationEnvelope& envelope) {
  const std::string& tool = envelope.toolName;
  const nlohmann::json& args = envelope.args;
  // Names are compared whole; one that differs in a single letter gets the general sentence at the
  // end.
  if (tool == "security.rotateDeviceIdentity")
    return "Run the forward-only exposed device identity recovery transaction; re-onboarding and explicit halt "
           "release remain required";
  if (tool == "runtime.restart") return "Restart the owned local agent gateway";
  if (tool == "channels.enableTeams") return "Enable Microsoft Teams and add delegated Chat.ReadWrite access";
  if (tool == "tools.authored.approve")
    return "Allow the agent-authored tool '" + quoted(args, "name", "unknown") +
           "' to execute real code with your privileges. Read its source before approving; approval is bound to the "
           "exact bytes and is revoked automatically if the tool is edited.";
  if (tool == "vault.get") {
    std::string purpose;
    // The purpose is optional and left out when absent. contains has to come before the index,
    // since reading a missing key of a constant JSON object is undefined. The purpose has its own
    // limit and is cut without a mark.
    if (args.is_object() && args.contains("purpose") && args["purpose"].is_string())
      purpose = " for: " + prompt_quoted_part(args["purpose"].get<std::string>(), kPromptPurposeChars, false);
    return "Allow one use of the stored credential '" + quoted(args, "name", "unknown") + "'" + purpose +
           ". The secret is decrypted inside Lumivane only; the agent never sees or displays it.";
  }
  if (tool == "git.rewrite") {
    std::string target;
    // Tested here because a missing target drops the whole phrase, so the empty fallback is not
    // used.
    if (args.is_object() && args.contains("target") && args["target"].is_string())
      target = " targeting '" + quoted(args, "target", "") + "'";
    return "Perform Git '" + quoted(args, "operation", "rewrite") + "' in '" +
           quoted(args, "repoPath", "unknown repository") + "'" + target;
  }
  if (tool == "mcp.call")
    return "Call MCP tool '" + quoted(args, "server", "unknown server") + "." + quoted(args, "tool", "unknown tool") + "'";
  if (tool == "files.deletePermanent") return "Permanently delete '" + quoted(args, "path", "unknown path") + "'";
  // A tool without wording of its own is shown by name, filtered and cut like an argument because
  // the name also comes from the envelope.
  return "Perform material action " + prompt_quoted_part(tool, kPromptQuotedChars);
}

}  // namespace orrivel::local_tool_broker
