// Rendering and hashing of a job's turn context, and its image grant.
#include "bridge/turn_context.h"

#include <algorithm>
#include <set>

#include "bridge/context_grants.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::turn_context {
namespace {

namespace retrieval = instruction_retrieval;

// "Kesto", "Dunik", "Pryx", "Velm": the role as the route header shows it.
std::string route_role_title(ModelRole role) {
  // Only a leading ASCII lower-case letter is changed, by its distance from 'a': "dunik" becomes
  // "Dunik". An empty name is returned as it is.
  std::string name(model_role_name(role));
  if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

// The id, source and content are escaped, so content holding "</instruction>" is rendered as
// "&lt;/instruction&gt;" and cannot end the element early. A missing source becomes an empty
// attribute.
std::string instruction_segment(const retrieval::SelectedInstruction& instruction) {
  const std::string source = instruction.provenance.source.value_or("");
  std::string out = "<instruction id=\"" + html_escape(instruction.instruction_id) + "\" source=\"" +
                    html_escape(source) + "\" trust=\"" +
                    std::string(instruction_registry::trust_name(instruction.trust)) + "\" required=\"" +
                    (instruction.required ? "true" : "false") + "\">\n";
  out += html_escape(instruction.content);
  out += "\n</instruction>";
  return out;
}

std::string route_segment(const ModelRoute& route) {
  return "[Internal route role=" + route_role_title(route.role) + " model=" + route.officialModelId +
         " reason=" + route.reason + " governed=" + (route.governedAction ? "true" : "false") + "]";
}

// The distinct words of the lower-cased prompt: runs of letters and digits.
std::set<std::string, std::less<>> image_intent_words(std::string_view lower) {
  std::set<std::string, std::less<>> words;
  // start holds the byte offset of the word being read; npos means that no word is open, which
  // makes close a no-op between two separators.
  std::size_t pos = 0, start = std::string_view::npos;
  auto close = [&](std::size_t end) {
    if (start != std::string_view::npos) words.emplace(lower.substr(start, end - start));
    start = std::string_view::npos;
  };
  while (pos < lower.size()) {
    // decode_next moves pos past the character, so its first byte has to be remembered. In "edit,
    // cat" the comma sits at 4, and close(4) yields "edit" without it.
    const std::size_t at = pos;
    const char32_t c = text::decode_next(lower, pos);
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      if (start == std::string_view::npos) start = at;
    } else {
      close(at);
    }
  }
  // The last word has no separator behind it and would be lost without this call.
  close(lower.size());
  return words;
}

}  // namespace

// An ordered_json keeps its keys in the order of insertion, so the order of these assignments is
// the order of the output.
nlohmann::ordered_json instruction_context_json(const InstructionContext& context) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ok"] = context.ok;
  out["contextHash"] = context.contextHash;
  out["selectedInstructionIds"] = context.selectedInstructionIds;
  out["systemContext"] = context.systemContext;
  out["route"] = retrieval::model_route_json(context.route);
  out["estimatedTotalTokens"] = context.estimatedTotalTokens;
  return out;
}

// Reads the input once and never its own output, so an ampersand it adds is not escaped again:
// "a<b&c" gives "a&lt;b&amp;c". Other bytes are copied unchanged, which keeps UTF-8 intact.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The returned view points at a string literal, so it does not depend on the prompt's lifetime.
// The tests run from the most specific to the default, so their order decides mixed requests:
// "combine and edit these" is a remix.
std::optional<std::string_view> detect_image_intent(std::string_view prompt) {
  if (!retrieval::is_image_request(prompt)) return std::nullopt;
  const std::string lower = text::to_lower_full(prompt);
  const auto words = image_intent_words(lower);
  auto holds_any = [&](std::initializer_list<std::string_view> list) {
    // Whole words are compared, so "credit" or "editor" does not count as "edit".
    return std::any_of(list.begin(), list.end(), [&](std::string_view w) { return words.contains(w); });
  };
  if (holds_any({"remix", "blend", "combine"})) return "image.remix";
  if (holds_any({"edit", "editing", "modify", "change", "retouch", "upscale"})) return "image.edit";
  // These phrases span several words and are therefore sought in the lower-cased text, not in the
  // word set; they match only with single spaces.
  if (lower.find("remove background") != std::string::npos || lower.find("remove the background") != std::string::npos)
    return "image.edit";
  return "image.create";
}

InstructionContext render_turn_context_headers(retrieval::InstructionContext assembled,
                                               std::optional<std::string_view> image_prompt) {
  std::vector<std::string> segments;
  // The three extra places are for the kernel header, the policy line and the route.
  segments.reserve(assembled.selectedInstructions.size() + 3);
  segments.push_back("[Lumivane sealed kernel version=" + assembled.kernelVersion + " sha256=" + assembled.kernelSha256 +
                     "]\n" + assembled.kernelText);
  segments.emplace_back(kPolicyClosedLine);
  for (const auto& instruction : assembled.selectedInstructions) segments.push_back(instruction_segment(instruction));
  segments.push_back(route_segment(assembled.route));

  InstructionContext out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) out.systemContext += "\n\n";
    out.systemContext += segments[i];
  }
  // The hash covers the rendered text and the kernel version, and for an image request the prompt
  // as well. Two image prompts with the same context thus get different hashes, while other turns
  // hash the context alone.
  std::string hashed = assembled.kernelVersion + "\n" + out.systemContext;
  if (image_prompt) {
    hashed += kImageScopeMarker;
    hashed += *image_prompt;
  }
  out.contextHash = sha256_hex(hashed);
  // The ids are moved out only now, as instruction_segment has already read them for the text
  // above.
  for (auto& instruction : assembled.selectedInstructions)
    out.selectedInstructionIds.push_back(std::move(instruction.instruction_id));
  out.route = std::move(assembled.route);
  out.estimatedTotalTokens = assembled.estimatedTotalTokens;
  return out;
}

std::expected<InstructionContext, ContextError> build_job_turn_context(std::string_view prompt) {
  auto assembled = retrieval::build_instruction_context(prompt);
  if (!assembled) return std::unexpected(std::move(assembled.error()));
  assembled->mode = retrieval::kExternalRetrieval;
  const std::optional<std::string_view> action = detect_image_intent(prompt);
  // The prompt is passed on only for an image request, so its presence is what brings it into the
  // hash.
  InstructionContext rendered =
      render_turn_context_headers(std::move(*assembled), action ? std::optional(prompt) : std::nullopt);
  // The grant is tied to contextHash, so it can be issued only after rendering. If issuing fails,
  // the whole call fails and the rendered context is not returned.
  if (action) {
    if (auto issued = issue_context_grant(rendered.contextHash, *action); !issued)
      return std::unexpected(ContextError{retrieval::GrantFailure{context_grant_error_text(issued.error())}});
  }
  return rendered;
}

// Order and duplicates are kept: {" a ", "  ", "a"} gives {"a", "a"}. The results are copies and
// do not refer to the input.
std::vector<std::string> collect_trimmed_nonempty(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    const std::string_view trimmed = text::trim(t);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace orrivel::turn_context
