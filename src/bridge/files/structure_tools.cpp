// files.mkdir, files.move and files.copy.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "bridge/files/internal.h"
#include "bridge/files/tools.h"
#include "bridge/local_tool_broker/asset_ids.h"

namespace orrivel::files {
namespace stdfs = std::filesystem;
using detail::errno_code;
using detail::refuse_protected_tree;
using nlohmann::ordered_json;

namespace {

// Maps the errno of a failed rename to an error record. EXDEV gets a kind of its own because a
// rename cannot cross filesystems and no caller here falls back to copying; every other errno is
// reported against the target path. The caller passes errno in, so it must be taken before another
// call can change it.
ErrorRecord check_same_filesystem(const stdfs::path& from, const stdfs::path& to, int err) {
  if (err == EXDEV)
    return {"cross_device_move_refused",
            display_path(from) + " and " + display_path(to) +
                " are on different filesystems. Routine move refuses copy-then-delete because it has no atomic rollback."};
  return file_io_error(to, errno_code(err));
}

// Uses lstat so that a dangling link at the path still counts as existing, where stat would call
// it absent. Any lstat failure reads as absent, so this is only the early answer: the move's
// RENAME_NOREPLACE and the copy's new-file write decide in the end.
bool exists_no_follow(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The vetting both routine moves and copies share: no final link, no link component, nothing
// protected in the lexical or the canonical form. Gives the canonical forms.
Result<std::pair<stdfs::path, stdfs::path>> vet_pair(std::string_view from_arg, std::string_view to_arg,
                                                      std::string_view verb) {
  const stdfs::path from = TRY(resolve_tool_path(from_arg));
  const stdfs::path to = TRY(resolve_tool_path(to_arg));
  // The link test has to run on the paths before they are canonicalized, since a canonical path
  // has its links resolved and would no longer show them. A path that lstat cannot find passes,
  // because a target normally does not exist yet.
  for (const stdfs::path& p : {from, to}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail("symlink_refused", "refusing to " + std::string(verb) + " through link or reparse point " +
                                         display_path(p));
    TRY(refuse_link_components(p));
  }
  // Both sides may be missing at this point; whether the source exists is tested by the callers
  // afterwards. They must go on with the returned forms, as the checks below apply to those and
  // not to the raw arguments.
  const stdfs::path from_c = TRY(canonicalize_allowing_missing(from));
  const stdfs::path to_c = TRY(canonicalize_allowing_missing(to));
  TRY(check_protected_path(from_c));
  TRY(check_protected_path(to_c));
  TRY(refuse_link_components(from_c));
  TRY(refuse_link_components(to_c));
  return std::pair{from_c, to_c};
}


// Renames by plain renameat, so an existing target is replaced. The caller must therefore have
// armed a rollback contract and vetted both canonical paths before calling.
Status move_through_parent_handles(const stdfs::path& from, const stdfs::path& to) {
  // The parent of "/" is "/" itself and not empty, so the root is caught by has_relative_path; the
  // second test catches a bare name such as "a.txt".
  if (!from.has_relative_path() || from.parent_path().empty())
    return fail("unsafe_target", "move source has no parent");
  if (!to.has_relative_path() || to.parent_path().empty()) return fail("unsafe_target", "move target has no parent");
  const ErrorRecord changed{"path_changed", "move parent changed while obtaining directory handles"};
  detail::ParentDir src = TRY(detail::open_verified_parent(from.parent_path(), changed));
  detail::ParentDir dst = TRY(detail::open_verified_parent(to.parent_path(), changed));
  const std::string from_name = from.filename().native();
  const std::string to_name = to.filename().native();
  // A path with a trailing slash, such as "/a/b/", has an empty filename(), and "." or ".." would
  // name a directory relative to the handle instead of an entry in it.
  if (from_name.empty() || from_name == "." || from_name == "..")
    return fail("unsafe_target", "move source has no file name");
  if (to_name.empty() || to_name == "." || to_name == "..") return fail("unsafe_target", "move target has no file name");
  // Each name is a single component looked up in a directory that is already open, so swapping a
  // parent folder after its verification cannot redirect the rename.
  if (::renameat(src.fd.get(), from_name.c_str(), dst.fd.get(), to_name.c_str()) != 0)
    return fail(check_same_filesystem(from, to, errno));
  // The rename is durable only once the changed directories are flushed. Going from /a/x to /a/y
  // needs one fsync, from /a/x to /b/x two. An error from here on means the item has already
  // moved, so the caller must not read failure as "nothing happened".
  if (::fsync(src.fd.get()) != 0) return fail(file_io_error(src.path, errno_code(errno)));
  if (src.path != dst.path && ::fsync(dst.fd.get()) != 0) return fail(file_io_error(dst.path, errno_code(errno)));
  return {};
}

// Replaces a target under a rollback contract. The contract is created from the raw arguments,
// armed with the canonical paths, given the expected result, and marked committed only after the
// rename has succeeded. This order keeps the manifest ahead of the disk at each step.
Result<ordered_json> overwriting_move(const RollbackScope& scope, std::chrono::nanoseconds ttl,
                                      std::string_view from_arg, std::string_view to_arg) {
  const RollbackContract contract = TRY(create_rollback_contract(
      scope, RollbackOperation::move_overwrite, {std::string(from_arg), std::string(to_arg)}, ttl));
  // Held until the function returns, so that other holders of this lock cannot change files
  // between the snapshot checks and the commit.
  auto guard = TRY(lock_rollback_mutations());
  // Tested after the lock is taken, because waiting for it can take long enough for a halt to
  // arrive; tested once more right before the rename.
  TRY(detail::refuse_when_halted());
  const stdfs::path from = TRY(resolve_tool_path(from_arg));
  const stdfs::path to = TRY(resolve_tool_path(to_arg));
  for (const stdfs::path& p : {from, to}) {
    TRY(check_protected_path(p));
    TRY(refuse_link_components(p));
  }
  std::error_code ec;
  // The source must exist, so the strict canonical() is used and its error returned. The target
  // may be missing, which the more lenient call below accepts.
  const stdfs::path from_c = stdfs::canonical(from, ec);
  if (ec) return fail(file_io_error(from, ec));
  const stdfs::path to_c = TRY(canonicalize_allowing_missing(to));
  for (const stdfs::path& p : {from_c, to_c}) TRY(check_protected_path(p));
  for (const stdfs::path& p : {from_c, to_c}) TRY(refuse_link_components(p));
  // Moving a directory takes its whole content along, so a source that passes the path check
  // itself must also be refused when something protected lies inside it.
  TRY(refuse_protected_tree(from_c));
  // Compared in canonical form, so two spellings of one file are recognised as the same path.
  if (same_path(from_c, to_c)) return fail("invalid_args", "from and to are the same path");

  // The order {from, to} fixes the meaning of the target indexes: targets[0] is the source and
  // targets[1] the destination. The post-effect list below relies on the same order.
  RollbackManifest m = TRY(arm_rollback_contract(contract, scope, RollbackOperation::move_overwrite, {from_c, to_c}));
  TRY(check_rollback_prestate(contract.entry_dir, m.targets));
  // The source's hash is what the destination must have after the move. Without it no expected
  // result can be recorded, so the move stops before anything has changed.
  if (m.targets.empty() || !m.targets[0].contentSha256) return fail("rollback_corrupt", "move source snapshot is unborn");
  const std::string moved = *m.targets[0].contentSha256;
  // By position: the source will be absent (nullopt) and the target will hold the source's
  // content. Recorded before the rename, so an interruption between the two still leaves the
  // expected outcome on record.
  TRY(record_post_effect(contract.entry_dir, m, {std::nullopt, moved}));
  TRY(detail::refuse_when_halted());
  // The contract and the cause are both passed on, because the failure may be an fsync error that
  // came after the rename took effect.
  if (Status done = move_through_parent_handles(from_c, to_c); !done)
    return fail(batch_restore_failed_error(contract, scope, done.error()));
  // Journaled from the manifest in hand: its targets vetted by path now could meet a folder
  // swapped for a link since, and call a move that happened a failure.
  m.phase = RollbackPhase::committed;
  // A move whose commit could not be recorded is reported as failed, although the files are
  // already in their new places.
  if (Status written = write_rollback_manifest(contract.entry_dir, m); !written)
    return fail(batch_restore_failed_error(contract, scope, written.error()));
  ordered_json out;
  out["from"] = display_path(from_c);
  out["to"] = display_path(to_c);
  out["copied"] = false;
  out["rollbackReference"] = contract.reference;
  return out;
}

}  // namespace

// Creates a directory along with its missing parents. It works without a rollback contract, and a
// directory that is already there is a success with created false, so repeating the call does no
// harm.
Result<ordered_json> files_mkdir_tool(const HostPin& pin, std::string_view path_arg) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(detail::refuse_when_halted());
  const stdfs::path path = TRY(resolve_tool_path(path_arg));
  TRY(check_protected_path(path));
  struct stat st {};
  // lstat looks at the link itself; the later stat follows links, so a link to a directory would
  // pass there as an ordinary directory.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    return fail("symlink_refused", "refusing to use link or reparse point " + display_path(path) + " as a directory");
  TRY(refuse_link_components(path));
  const stdfs::path canonical = TRY(canonicalize_allowing_missing(path));
  TRY(check_protected_path(canonical));
  TRY(refuse_link_components(canonical));
  bool created = false;
  if (::stat(canonical.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return fail("already_exists", display_path(canonical) + " exists and is a file");
  } else {
    // Made level by level below the vetted folder, never through a link swapped in since.
    TRY(detail::open_or_create_verified_dir(
        canonical, {"path_changed", display_path(canonical) + " changed while its folders were being made"}, created));
  }
  ordered_json out;
  out["path"] = display_path(canonical);
  out["created"] = created;
  return out;
}

// With overwrite set, the whole job goes to overwriting_move, the only branch that uses scope and
// time_to_live. A routine move replaces nothing and takes out no contract, which is why its result
// has no rollbackReference.
Result<ordered_json> files_move_tool(const HostPin& pin, const RollbackScope& scope,
                                     std::chrono::nanoseconds time_to_live, std::string_view from_arg,
                                     std::string_view to_arg, bool overwrite) {
  TRY(local_tool_host::verify_host_pin(pin));
  if (overwrite) return overwriting_move(scope, time_to_live, from_arg, to_arg);
  TRY(detail::refuse_when_halted());
  const auto [from, to] = TRY(vet_pair(from_arg, to_arg, "move"));
  TRY(refuse_protected_tree(from));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail("path_not_found", list_directory_hint(from));
  // Must come before the existence test, which would otherwise answer "already_exists" for a path
  // moved onto itself.
  if (same_path(from, to)) return fail("invalid_args", "from and to are the same path");
  // Tested before the target's parent folders are made, so a move refused here leaves no new
  // folders behind.
  if (exists_no_follow(to))
    return fail("already_exists", display_path(to) + " already exists; routine move never replaces it");
  if (!from.has_relative_path() || !to.has_relative_path())
    return fail("unsafe_target", "a filesystem root cannot be moved or replaced");
  const ErrorRecord changed{"path_changed", "move parent changed while obtaining directory handles"};
  detail::ParentDir src = TRY(detail::open_verified_parent(from.parent_path(), changed));
  bool made = false;
  // Missing folders above the target are created as part of the move. The call requires the made
  // flag, but the result does not report it.
  detail::ParentDir dst = TRY(detail::open_or_create_verified_dir(to.parent_path(), changed, made));
  TRY(detail::refuse_when_halted());
  // RENAME_NOREPLACE joins the existence test and the rename into one kernel step. A target that
  // appeared after the earlier check yields EEXIST here instead of being overwritten.
  if (::renameat2(src.fd.get(), from.filename().c_str(), dst.fd.get(), to.filename().c_str(), RENAME_NOREPLACE) != 0) {
    // Saved at once, since building the messages below may change errno.
    const int err = errno;
    if (err == EEXIST)
      return fail("already_exists", display_path(to) + " already exists; routine move never replaces it");
    return fail(check_same_filesystem(from, to, err));
  }
  ordered_json out;
  out["from"] = display_path(from);
  out["to"] = display_path(to);
  out["copied"] = false;
  return out;
}

// Copies one regular file by reading it whole into memory and then writing it as a new file under
// a rollback contract. The source is read before the contract is created, so an unreadable or
// oversized source leaves no contract behind.
Result<ordered_json> files_copy_tool(const HostPin& pin, const RollbackScope& scope,
                                     std::chrono::nanoseconds time_to_live, std::string_view from_arg,
                                     std::string_view to_arg) {
  TRY(local_tool_host::verify_host_pin(pin));
  TRY(detail::refuse_when_halted());
  const auto [from, to] = TRY(vet_pair(from_arg, to_arg, "copy"));
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) return fail(path_not_found_error(from, errno_code(errno)));
  const std::string shown_from = display_path(from);
  const std::string shown_to = display_path(to);
  if (!S_ISREG(st.st_mode))
    return fail("not_a_file",
                shown_from + " is not a regular file; files.copy copies one file (copy a folder's files one by one)");
  // A file of exactly 33554432 bytes passes and one byte more is refused. This only looks at the
  // size seen now; the read below enforces the cap again.
  if (static_cast<std::uint64_t>(st.st_size) > kCopyMaxBytes)
    return fail("invalid_args", shown_from + " is " + std::to_string(st.st_size) + " bytes; files.copy handles files up to " +
                                    std::to_string(kCopyMaxBytes) + " bytes");
  if (same_path(from, to)) return fail("invalid_args", "from and to are the same path");
  if (exists_no_follow(to))
    return fail("already_exists", shown_to + " already exists; routine copy never replaces it (choose a new name)");

  std::string bytes;
  {
    // Asks for one byte more than the cap: a file that grew then returns 33554433 bytes and is
    // caught below, where a read of just the cap would look like a file that fits. The inner scope
    // closes the descriptor before the write starts.
    fs::UniqueFd fd = TRY(open_verified_file(from, true));
    auto read = detail::read_up_to(fd.get(), kCopyMaxBytes + 1);
    if (!read) return fail(file_io_error(from, errno_code(read.error())));
    bytes = std::move(*read);
  }
  if (bytes.size() > kCopyMaxBytes)
    return fail("invalid_args", shown_from + " grew past the " + std::to_string(kCopyMaxBytes) + "-byte cap while being read");

  const ErrorRecord raced{"already_exists",
                          shown_to + " was created while the copy was being prepared; routine copy never replaces it"};
  const RollbackContract contract =
      TRY(create_rollback_contract(scope, RollbackOperation::binary_write, {std::string(to_arg)}, time_to_live));
  const RollbackManifest m = TRY(load_rollback_manifest(contract));
  // The target was absent a moment ago, so a manifest that says it existed means someone created
  // it in between. Stopping here keeps that file from being replaced.
  if (m.targets.empty() || m.targets[0].existed) return fail(raced);
  auto written = write_new_file_governed(contract, scope, to.string(), bytes);
  // The same race can still occur up to the write itself, so its "already_exists" gets the same
  // message. Other errors pass through the TRY below unchanged.
  if (!written && written.error().kind == "already_exists") return fail(raced);
  const GovernedWriteOutcome outcome = TRY(std::move(written));
  ordered_json out;
  out["from"] = shown_from;
  out["to"] = outcome.path;
  out["bytes"] = bytes.size();
  // Derived from the bytes held in memory; the new file is not read back.
  out["assetId"] = local_tool_broker::local_file_asset_id(bytes);
  out["rollbackReference"] = outcome.rollback_reference;
  return out;
}

}  // namespace orrivel::files
