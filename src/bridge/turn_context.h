// The turn context of a job: the assembled governed context rendered into the one system text the
// agent sees, the context hash that names exactly that text, and, for a prompt that asks for an
// image, the one-use context grant that authorises the matching image action under that hash.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/instruction_retrieval.h"

namespace orrivel::turn_context {

using instruction_retrieval::ContextError;
using instruction_retrieval::ModelRoute;

inline constexpr std::string_view kPolicyClosedLine = "[Policy-closed instructions; authenticated by the Lumivane host]";
inline constexpr std::string_view kImageScopeMarker = "\n[lumivane-image-authorization-scope]\n";

// The rendered context: what a job records in its context envelope and the command line prints.
struct InstructionContext {
  bool ok = true;
  std::string contextHash;  // 64 lower-case hexadecimal digits
  std::vector<std::string> selectedInstructionIds;  // unescaped, in retrieval order
  std::string systemContext;
  ModelRoute route;
  std::uint64_t estimatedTotalTokens = 0;
};

// {"ok", "contextHash", "selectedInstructionIds", "systemContext", "route", "estimatedTotalTokens"}
// in that order, the route as model_route_json writes it.
nlohmann::ordered_json instruction_context_json(const InstructionContext& context);

// Builds the assembled context (build_instruction_context, whose error is returned unchanged), sets
// its mode to "external-retrieval", renders it (with the prompt as the image prompt when it asks
// for an image) and, for an image intent, issues the context grant for the rendered hash and the
// action. A grant that cannot be written is GrantFailure with the grant error's display text, and
// no context is returned; the grant file of an earlier success for the same hash is replaced.
std::expected<InstructionContext, ContextError> build_job_turn_context(std::string_view prompt);

// The system text: the kernel segment ("[Lumivane sealed kernel version=V sha256=H]\n" + text), the
// policy-closed line, one <instruction id source trust required> element per selected
// instruction (id, source and body HTML-escaped), and the route segment, joined by "\n\n". The
// hash is the SHA-256 of the version, "\n", the system text and, with an image prompt only,
// "\n[lumivane-image-authorization-scope]\n" and that prompt. The assembled context's total is at
// most 1,500 tokens, which its builder guarantees. Cannot fail.
InstructionContext render_turn_context_headers(instruction_retrieval::InstructionContext assembled,
                                               std::optional<std::string_view> image_prompt);

// "image.remix", "image.edit" or "image.create" for a prompt that is_image_request accepts, by the
// whole lower-cased words it holds (remix, blend, combine; edit, editing, modify, change, retouch,
// upscale; then the phrases "remove background" and "remove the background"); none otherwise.
std::optional<std::string_view> detect_image_intent(std::string_view prompt);

// "&" first (so an existing "&amp;" is escaped again), then "<", ">", "\"" and "'".
std::string html_escape(std::string_view text);

// Every text trimmed of White_Space, the empty ones dropped, in order.
std::vector<std::string> collect_trimmed_nonempty(std::span<const std::string> texts);

}  // namespace orrivel::turn_context
