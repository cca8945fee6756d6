// The executors of the agent's document tools. The dispatcher calls them with arguments the
// broker has already validated against the catalogue; each verifies the host pin first and
// returns the tool's JSON result (keys in their fixed order) or the ErrorRecord of the first
// refusal. documents.read changes nothing on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/documents.h"
#include "bridge/error.h"
#include "bridge/files/rollback.h"
#include "bridge/local_tool_host.h"

namespace orrivel::local_tool_broker {

// The mutating tools take the execution's rollback scope and the contract's time to live from
// the dispatcher, pass the effect gate after the host pin and before any path is resolved, build
// the whole package in memory, and write it once, through the governed binary write under a
// new rollback contract whose reference the result names. Nothing is written before that step.
//
// Refusals of their own (beyond those of documents.h, files.h and files/rollback.h):
//   "unsafe_output_path"        "outputPath is a symbolic link"; "outputPath must be an existing
//                               regular file or an unborn file"
//   "document_write_failed"     "the generated document did not read back with the expected paragraphs";
//                               "the appended document did not read back with the expected paragraphs"
//   "source_overwrite_refused"  "documents.replace always writes a separate revised copy; outputPath must
//                               differ from sourcePath"

// A window of the document's plain text, one paragraph per line, counted in Unicode scalar
// values. An absent offsetChars arrives as 0, an absent maxChars as 40000; "invalid_args" for a
// maxChars outside 1..40000 or an offset past the end, tested after the document was read.
Result<nlohmann::ordered_json> documents_read_tool(const local_tool_host::HostPin& pin, std::string_view path,
                                                   std::uint64_t offset_chars, std::uint64_t max_chars);

// A new package of the seven fixed parts from `blocks`, replacing what outputPath held.
Result<nlohmann::ordered_json> documents_write_tool(const local_tool_host::HostPin& pin, const files::RollbackScope& scope,
                                                    std::chrono::nanoseconds time_to_live, std::string_view output_path,
                                                    const nlohmann::json& blocks);

// The blocks appended to the body of an existing package, in the styles it already has; every
// other part copied in its stored form; the file replaced in place.
Result<nlohmann::ordered_json> documents_append_tool(const local_tool_host::HostPin& pin, const files::RollbackScope& scope,
                                                     std::chrono::nanoseconds time_to_live, std::string_view path,
                                                     const nlohmann::json& blocks);

// The edits applied in order to a copy of sourcePath's main part, written to outputPath; the
// source is only read.
Result<nlohmann::ordered_json> documents_replace_tool(const local_tool_host::HostPin& pin,
                                                      const files::RollbackScope& scope,
                                                      std::chrono::nanoseconds time_to_live,
                                                      std::string_view source_path, std::string_view output_path,
                                                      const std::vector<documents::DocxEdit>& edits);

}  // namespace orrivel::local_tool_broker
