// files.write and files.edit, the callers of the governed write for text.
#include <unistd.h>

#include <algorithm>
#include <string>

#include "bridge/secure_random.h"
#include "bridge/text.h"

#include "bridge/files/internal.h"
#include "bridge/files/tools.h"

namespace orrivel::files {
using nlohmann::ordered_json;

// Writes the whole content to one path through the governed write, which creates or replaces the
// file. The contract comes first because the write needs it to be undoable, and the result is
// filled from the write's outcome, not from the arguments.
Result<ordered_json> files_write_tool(const HostPin& pin, const RollbackScope& scope,
                                      std::chrono::nanoseconds time_to_live, std::string_view path,
                                      std::string_view content) {
  TRY(local_tool_host::verify_host_pin(pin));
  const RollbackContract contract =
      TRY(create_rollback_contract(scope, RollbackOperation::write, {std::string(path)}, time_to_live));
  TRY(detail::refuse_when_halted());
  // Exactly 1048576 bytes are accepted, 1048577 are not. Tested before the governed write, so an
  // oversized request leaves the target as it was.
  if (content.size() > kSingleWriteMaxBytes)
    return fail("invalid_args", std::to_string(content.size()) + " bytes exceeds the " +
                                    std::to_string(kSingleWriteMaxBytes) + "-byte cap for a single write");
  const GovernedWriteOutcome outcome =
      TRY(write_file_governed(contract, scope, path, content, RollbackOperation::write));
  ordered_json out;
  out["path"] = outcome.path;
  out["bytes"] = outcome.bytes;
  out["created"] = outcome.created;
  // The key is left out for a new file, which lets a reader tell it from a replaced empty file,
  // where the value is 0.
  if (outcome.existed) out["replacedBytes"] = outcome.previous_bytes;
  out["rollbackReference"] = outcome.rollback_reference;
  return out;
}

namespace {

// Non-overlapping occurrences from the left: their count and the first one's offset.
std::pair<std::uint64_t, std::size_t> occurrences(std::string_view text, std::string_view needle) {
  // The needle must not be empty: find would then return the same position again and again and the
  // loop would not end. files_edit_tool refuses an empty oldText before it gets here.
  std::uint64_t count = 0;
  std::size_t first = std::string_view::npos;
  // The search resumes behind the whole match, so "aa" in "aaa" is found at 0, the next search
  // starts at 2, and the count is 1.
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    if (count == 0) first = pos;
    ++count;
  }
  return {count, first};
}

// Scans the way occurrences does, so with all set it replaces exactly the number counted there. It
// searches the source text and not the output, so a replacement containing the searched text is
// not replaced again: "a-a" with "a" to "aa" gives "aa-aa".
std::string replace_occurrences(std::string_view text, std::string_view from, std::string_view to, bool all) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
    if (!all) break;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

// Checks the edit list, arms a contract for the canonical target, reads the file, applies the
// edits to a string and writes the result once. Every error before that write leaves the file
// untouched, so a failing last edit also discards the earlier ones.
Result<ordered_json> files_edit_tool(const HostPin& pin, const RollbackScope& scope,
                                     std::chrono::nanoseconds time_to_live, std::string_view path_arg,
                                     const std::vector<TextEdit>& edits) {
  TRY(local_tool_host::verify_host_pin(pin));
  const RollbackContract contract =
      TRY(create_rollback_contract(scope, RollbackOperation::edit, {std::string(path_arg)}, time_to_live));
  TRY(detail::refuse_when_halted());
  if (edits.empty()) return fail("invalid_args", "edits is empty; nothing to change");
  // The whole list is validated before the file is opened. Messages count edits from 1, so index 0
  // is reported as "edit 1".
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (edits[i].oldText.empty())
      return fail("invalid_args", "edit " + std::to_string(i + 1) + " has an empty oldText");
    if (edits[i].oldText == edits[i].newText)
      return fail("invalid_args", "edit " + std::to_string(i + 1) + " has identical oldText and newText");
  }
  const std::filesystem::path resolved = TRY(resolve_tool_path(path_arg));
  TRY(check_protected_path(resolved));
  TRY(refuse_link_components(resolved));
  std::error_code ec;
  // canonical() fails for a missing file, so an edit cannot create one.
  const std::filesystem::path target = std::filesystem::canonical(resolved, ec);
  if (ec) return fail(file_io_error(resolved, ec));
  TRY(check_protected_path(target));
  TRY(refuse_link_components(target));

  // Arming comes before the read, so that the bytes read below can be compared with the hash in
  // the manifest.
  const RollbackManifest manifest = TRY(arm_rollback_contract(contract, scope, RollbackOperation::edit, {target}));
  TRY(check_rollback_prestate(contract.entry_dir, manifest.targets));
  fs::UniqueFd fd = TRY(open_verified_file(target, true));
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(file_io_error(target, detail::errno_code(errno)));
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    if (bytes.size() > kSnapshotMaxBytes) break;  // more than was snapshotted: the digest differs
  }
  const std::optional<std::string>& recorded = manifest.targets.empty() ? std::nullopt : manifest.targets[0].contentSha256;
  // Ties the edited bytes to the snapshotted ones. Without this, a change made between arming and
  // reading would be carried into the new content while a rollback restored something older.
  if (!recorded || *recorded != sha256_hex(bytes))
    return fail("rollback_prestate_mismatch", "the edit target changed after rollback validation");
  // Comes after the hash test, so a file that changed meanwhile is reported as changed and not as
  // binary.
  if (!text::is_valid_utf8(bytes)) return fail("binary_file", display_path(target) + " is not valid UTF-8");

  const std::string shown = display_path(target);
  std::string current = std::move(bytes);
  std::uint64_t replacements = 0;
  // Starts at the maximum so that the first edit's line wins the min. The list is not empty, so a
  // real line number has replaced it by the time the result is built.
  std::uint64_t first_line = UINT64_MAX;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    const TextEdit& e = edits[i];
    // Each edit sees the text its predecessors left: if edit 1 turns "foo" into "bar", edit 2 can
    // match that "bar". The count is tested before first is used, because first is npos when
    // nothing matched.
    const auto [count, first] = occurrences(current, e.oldText);
    if (count == 0)
      return fail("no_match", "edit " + std::to_string(i + 1) + " oldText does not appear in " + shown +
                                  "; no edits were applied");
    if (count > 1 && !e.replaceAll)
      return fail("ambiguous_match", "edit " + std::to_string(i + 1) + " oldText appears " + std::to_string(count) +
                                         " times in " + shown + "; no edits were applied");
    const auto line = 1 + static_cast<std::uint64_t>(std::count(current.begin(), current.begin() + first, '\n'));
    first_line = std::min(first_line, line);
    current = replace_occurrences(current, e.oldText, e.newText, e.replaceAll);
    replacements += e.replaceAll ? count : 1;
  }
  // Only the final size counts; a text that grows past the cap midway and shrinks again is
  // accepted.
  if (current.size() > kSingleWriteMaxBytes)
    return fail("invalid_args", "the edit would make the file " + std::to_string(current.size()) + " bytes, over the " +
                                    std::to_string(kSingleWriteMaxBytes) + "-byte cap");
  const GovernedWriteOutcome outcome =
      TRY(write_file_governed(contract, scope, target.string(), current, RollbackOperation::edit));
  fd.reset();
  ordered_json out;
  out["path"] = outcome.path;
  out["replacements"] = replacements;
  out["bytes"] = outcome.bytes;
  out["firstLine"] = first_line;
  out["rollbackReference"] = outcome.rollback_reference;
  return out;
}

}  // namespace orrivel::files
