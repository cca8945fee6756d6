/*
 * Loads script tools from the data directory, keeps the ledger of their approvals and decides from
 * both whether a tool's present content is approved. A review reads the tool's bytes, hashes them,
 * reads the ledger and compares the hash with the approved one. Ledger changes go through one
 * read, change and write sequence under a process-wide lock, and the write replaces the file by
 * rename. A ledger that exists but can't be read or parsed is an error, not an empty ledger.
 */
#include "bridge/authored_tools.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::authored_tools {
namespace {

namespace fsys = std::filesystem;

// A script is text someone reads before approving it; anything larger is not one the save path
// wrote.
constexpr std::uint64_t kMaxToolBytes = 16 << 20;
// 16 << 20 is 16777216 bytes, or 16 MiB.
constexpr std::uint64_t kMaxLedgerBytes = 16 << 20;

ErrorRecord unreadable_ledger(const fsys::path& path, const std::string& reason) {
  return {"io_error", "the approval ledger at " + path.string() + " is unreadable (" + reason +
                          "); no authored tool will run until it is repaired or deleted"};
}

Result<ToolApproval> approval_of(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct ToolApproval"));
  ToolApproval approval;
  approval.contentSha256 = TRY(json::read_field<std::string>(value, "contentSha256"));
  approval.approvedAtUnix = TRY(json::read_field<std::int64_t>(value, "approvedAtUnix"));
  approval.description = TRY(json::read_field<std::string>(value, "description"));
  approval.origin = TRY(json::read_field<std::string>(value, "origin"));
  return approval;
}

// Either member may be absent and then keeps its default: no approvals, execution not disabled. A
// present member of the wrong type fails the whole ledger, and so does one bad approval. Other
// members are not carried over, so the next write drops them.
Result<ApprovalLedger> ledger_of(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type_error(value, "struct ApprovalLedger"));
  ApprovalLedger ledger;
  if (const auto* approvals = json::find_field(value, "approvals")) {
    if (!approvals->is_object()) return fail(json::invalid_type_error(*approvals, "a map"));
    for (auto it = approvals->begin(); it != approvals->end(); ++it)
      ledger.approvals[it.key()] = TRY(approval_of(it.value()));
  }
  if (const auto* disabled = json::find_field(value, "executionDisabled"))
    ledger.executionDisabled = TRY(json::read_value<bool>(*disabled));
  return ledger;
}

// The written form: `approvals` then `executionDisabled`, each approval's fields in their declared
// order, pretty, no final line feed.
std::string approval_ledger_text(const ApprovalLedger& ledger) {
  nlohmann::ordered_json approvals = nlohmann::ordered_json::object();
  for (const auto& [name, approval] : ledger.approvals) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["contentSha256"] = approval.contentSha256;
    entry["approvedAtUnix"] = approval.approvedAtUnix;
    entry["description"] = approval.description;
    entry["origin"] = approval.origin;
    approvals[name] = std::move(entry);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["approvals"] = std::move(approvals);
  doc["executionDisabled"] = ledger.executionDisabled;
  return json::dump_pretty(doc);
}

// The ledger's folder and every missing one above it, each made 0700 one level at a time from the
// nearest folder that exists: the ledger holds the owner's approvals of code that runs.
std::error_code make_approval_ledger_dir(const fsys::path& dir) {
  std::error_code ec;
  fsys::path existing = dir;
  // Climbs to the nearest folder that exists. If "/home/u" exists but "/home/u/.orrivel-studio"
  // does not, `existing` ends at "/home/u" and ".orrivel-studio/state" remains to be made. The
  // comparison with the parent ends the climb at the file system root, which is its own parent.
  while (!existing.empty() && !fsys::exists(existing, ec) && existing != existing.parent_path())
    existing = existing.parent_path();
  if (existing == dir) return fs::ensure_private_dir(dir);
  return fs::ensure_private_dirs(existing, dir.lexically_relative(existing));
}

// One change at a time within the process, from its read to its rename.
std::mutex& approval_ledger_change_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

ErrorRecord authored_tool_error(std::string_view kind, std::string_view message) {
  return ErrorRecord{std::string(kind), std::string(message)};
}

Result<fsys::path> tools_studio_dir() {
  auto dir = state_dir();
  if (!dir) return fail("io_error", "no HOME/USERPROFILE in the environment");
  return *dir;
}

Result<AuthoredToolFile> find_authored_tool(const fsys::path& data_dir, std::string_view name) {
  // The empty test must come before `front()`, which needs at least one character. Any ".." is
  // refused, even inside a name such as "a..b".
  if (name.empty() || name.size() > 128 || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name.find("..") != std::string_view::npos || name.front() == '.' ||
      name.find('\0') != std::string_view::npos)
    return fail("invalid_argument", std::string(name) + " is not a plain tool file name");
  AuthoredToolFile file{data_dir / "tools" / std::string(name), {}, {}};
  const auto missing = [&] {
    return fail("invalid_argument",
                "no authored tool named " + std::string(name) + " (list them with tools.authored.list)");
  };
  const auto not_regular = [&] {
    return fail("invalid_argument", std::string(name) + " is not a regular file in the tools folder");
  };
  // Never through a link: the run would execute, and change the mode of, whatever it leads to.
  // Non-blocking, so a FIFO planted at the name is refused instead of waited on.
  file.fd = fs::UniqueFd(::open(file.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // ELOOP is what O_NOFOLLOW gives for a link at the name. Other open failures are reported as a
  // missing tool.
  if (!file.fd.valid()) return errno == ELOOP ? not_regular() : missing();
  struct stat st {};
  if (::fstat(file.fd.get(), &st) != 0) return missing();
  if (!S_ISREG(st.st_mode)) return not_regular();
  // Read through the descriptor's own entry, so the bytes are those of the file checked.
  auto bytes = fs::read_file_bounded("/proc/self/fd/" + std::to_string(file.fd.get()), kMaxToolBytes);
  // Opening the /proc entry gives a new file description, so the read leaves the offset of
  // `file.fd` at the start for whoever uses it next.
  if (!bytes) return missing();
  file.bytes = std::move(*bytes);
  return file;
}

fsys::path approval_ledger_path(const fsys::path& data_dir) { return data_dir / "state" / "tool-approvals.json"; }

Result<ApprovalLedger> read_approval_ledger(const fsys::path& data_dir) {
  const fsys::path path = approval_ledger_path(data_dir);
  auto bytes = fs::read_file_bounded(path, kMaxLedgerBytes);
  if (!bytes) {
    // Absence is the one failure that counts as an empty ledger, the state before a first
    // approval. Treating others the same way would silently lose a set `executionDisabled`, and
    // the next change would overwrite the approvals.
    if (bytes.error() == std::errc::no_such_file_or_directory) return ApprovalLedger{};
    return fail(unreadable_ledger(path, bytes.error().message()));
  }
  auto parsed = json::parse_strict(*bytes);
  if (!parsed) return fail(unreadable_ledger(path, parsed.error().message));
  auto ledger = ledger_of(*parsed);
  if (!ledger) return fail(unreadable_ledger(path, ledger.error().message));
  return std::move(*ledger);
}

// Replaces the whole file with `ledger` and merges nothing. It takes no lock itself, so a caller
// that read the ledger earlier can overwrite a change made in between.
Status write_approval_ledger(const fsys::path& data_dir, const ApprovalLedger& ledger) {
  const fsys::path path = approval_ledger_path(data_dir);
  const fsys::path dir = path.parent_path();
  if (std::error_code ec = make_approval_ledger_dir(dir))
    return fail(authored_tool_error("io_error", "mkdir " + text::lossy_utf8(dir.string()) + ": " + ec.message()));
  std::string bytes;
  // The text is built in full before a file is touched, so an exception from the JSON library
  // becomes an error and the previous ledger stays as it was.
  try {
    bytes = approval_ledger_text(ledger);
  } catch (const std::exception& e) {
    return fail(authored_tool_error("io_error", std::string("serialize ledger: ") + e.what()));
  }
  fsys::path temp = path;
  // Replaces ".json" with ".json.tmp", giving "tool-approvals.json.tmp" in the same folder, so the
  // final rename stays within one file system.
  temp.replace_extension("json.tmp");
  auto written = fs::write_durable_steps(path, bytes, {.temp_path = temp, .mode = 0600, .exclusive = true});
  if (written) return {};
  const fs::DurableWriteFailure& failure = written.error();
  // A failed write step names the temporary file; a failure at any other step is reported as the
  // rename and names the ledger.
  if (failure.step == fs::DurableWriteFailure::Step::write)
    return fail(authored_tool_error(
        "io_error", "write " + text::lossy_utf8(failure.temp_path.string()) + ": " + failure.error.message()));
  return fail(authored_tool_error("io_error",
                                  "rename into " + text::lossy_utf8(path.string()) + ": " + failure.error.message()));
}

Result<ApprovalLedger> change_approval_ledger(const fsys::path& data_dir,
                                              const std::function<void(ApprovalLedger&)>& change) {
  // The lock is not recursive, so `change` must not call this function again. If `change` throws,
  // the lock is released and nothing is written.
  std::lock_guard held(approval_ledger_change_lock());
  ApprovalLedger ledger = TRY(read_approval_ledger(data_dir));
  change(ledger);
  // The ledger is written even when `change` altered nothing.
  TRY(write_approval_ledger(data_dir, ledger));
  return ledger;
}

// The install-wide switch outranks an approval. Hashes are compared as exact text, so
// `content_sha256` must have the same hex form as the stored one. An edited tool reads
// "content_changed_since_approval", and putting its old bytes back makes it "approved" again
// without a new approval.
std::string_view tool_approval_state(const ApprovalLedger& ledger, std::string_view name,
                                     std::string_view content_sha256) {
  if (ledger.executionDisabled) return "execution_disabled";
  auto it = ledger.approvals.find(std::string(name));
  if (it == ledger.approvals.end()) return "never_approved";
  return it->second.contentSha256 == content_sha256 ? "approved" : "content_changed_since_approval";
}

Result<ToolReviewPayload> tool_source_for_review(const fsys::path& data_dir, std::string_view name) {
  AuthoredToolFile file = TRY(find_authored_tool(data_dir, name));
  // Hash, state and displayed source all come from this one read, so an edit to the file during
  // the review cannot make them disagree.
  std::string digest = sha256_hex(file.bytes);
  const ApprovalLedger ledger = TRY(read_approval_ledger(data_dir));
  const std::string_view state = tool_approval_state(ledger, name, digest);
  if (!text::is_valid_utf8(file.bytes))
    return fail("invalid_argument", "tool source is not valid UTF-8 and cannot be displayed exactly for approval");
  ToolReviewPayload payload;
  payload.tool = std::string(name);
  payload.path = text::lossy_utf8(file.path.string());
  payload.contentSha256 = std::move(digest);
  // Size and digest have to be taken before the next line moves the bytes into `source`.
  payload.bytes = file.bytes.size();
  payload.source = std::move(file.bytes);
  payload.state = std::string(state);
  return payload;
}

// `state_key` must differ from the five fixed member names, or the state would replace that
// member. The members come out sorted by name because plain `nlohmann::json` keeps its keys
// ordered.
nlohmann::json review_payload_json(const ToolReviewPayload& payload, std::string_view state_key) {
  nlohmann::json out = {{"bytes", payload.bytes},
                        {"contentSha256", payload.contentSha256},
                        {"path", payload.path},
                        {"source", payload.source},
                        {"tool", payload.tool}};
  out[std::string(state_key)] = payload.state;
  return out;
}

}  // namespace orrivel::authored_tools
