// The per-conversation history files: their one written form, the strict reader, the defusing
// of stored texts and the locked read-change-rename of an append.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bridge/channel_routing.h"
#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "bridge/json_strict.h"
#include "bridge/paths.h"
#include "bridge/secure_random.h"
#include "bridge/text.h"

namespace orrivel::channel_routing {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// Far above the largest file the writer produces (16 turns of 3000 characters, escaped), so only
// a file that is not ours is refused for its size.
constexpr std::uint64_t kHistoryFileReadCap = 4u << 20;

// Used both to build the history path and to create the directory before a write, so the two
// places cannot drift apart.
constexpr std::string_view kHistoryDirName = "channel-history";

void log_history_failure(std::string_view step, std::string_view error) {
  std::string line = "[channel-history] ";
  line += step;
  line += " failed: ";
  line += error;
  line += '\n';
  std::fputs(line.c_str(), stderr);
}

// Fields are read in the order role, text, atSecs, and the first one that fails decides the error.
// The role is taken as any string.
Result<ChannelHistoryTurn> read_history_turn(const ordered_json& value) {
  ChannelHistoryTurn turn;
  turn.role = TRY(json::read_field<std::string>(value, "role"));
  turn.text = TRY(json::read_field<std::string>(value, "text"));
  turn.atSecs = TRY(json::read_field<std::uint64_t>(value, "atSecs"));
  return turn;
}

// Spaces around the mark do not hide it: "  ===  " matches, while "====" and "=== x" do not.
bool trims_to_delimiter(std::string_view line) { return text::trim(line) == "==="; }

bool begins_with_role_label(std::string_view line) {
  return line.starts_with("USER: ") || line.starts_with("ASSISTANT: ") || line.starts_with("PRIOR_ERROR: ");
}

// The stored form of one side of an exchange; empty means the side records no turn.
std::string defuse_history_text(std::string_view raw) {
  // Invalid UTF-8 is replaced first, so the character count, the cut and the JSON form all work on
  // valid text.
  const std::string input = text::lossy_utf8(raw);
  std::string joined;
  bool first = true;
  std::size_t start = 0;
  // The "<=" gives the text after the last line feed its own pass, even when it is empty: "a\n"
  // yields "a" and then an empty line, which is dropped. That pass sets start to size + 1 and ends
  // the loop.
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string_view line(input.data() + start, end - start);
    // CR LF line ends count as LF: the CR before each LF goes.
    if (end < input.size() && line.ends_with('\r')) line.remove_suffix(1);
    // Advanced before the `continue` statements below; otherwise a blank or delimiter line would
    // be read again forever.
    start = end + 1;
    if (text::trim(line).empty()) continue;
    // The separator goes in front of every kept line but the first, so dropped lines leave no gap:
    // "a\r\n\r\n===\nb" becomes "a\n= = =\nb".
    if (!first) joined += '\n';
    first = false;
    if (trims_to_delimiter(line)) {
      joined += "= = =";
      continue;
    }
    if (begins_with_role_label(line)) joined += ' ';
    joined += line;
  }
  std::string trimmed(text::trim(joined));
  // Counts Unicode scalars, not bytes. A text of 3000 is kept whole; one of 3001 is cut to 2999
  // plus the ellipsis, which makes 3000 again.
  if (text::scalar_count(trimmed) > kChannelHistoryMaxScalars) {
    std::string cut(text::cut_scalars(trimmed, kChannelHistoryMaxScalars - 1));
    cut += "…";
    return cut;
  }
  return trimmed;
}

// Distinguishes the temporary files of concurrent writers within this process; the pid does so
// between processes.
std::uint64_t next_history_temp_counter() {
  // Relaxed order is enough because only the uniqueness of the number matters; no other data is
  // published through it.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Replaces ".json", so with pid 812 and counter 0 the name is "<hex>.812.0.tmp" in the same
// directory, where the rename stays within one file system.
stdfs::path history_temp_path(const stdfs::path& target) {
  stdfs::path temp = target;
  temp.replace_extension("." + std::to_string(::getpid()) + "." + std::to_string(next_history_temp_counter()) +
                         ".tmp");
  return temp;
}

// The caller holds channel_history_lock() from before it read the old turns. Taking the lock here
// as well would lock a non-recursive mutex twice on one thread.
void write_history_locked(const stdfs::path& target, const ChannelHistoryFile& file) {
  const auto home = home_dir();
  if (!home) return;
  if (auto ec = fs::ensure_private_dirs(*home, stdfs::path(".orrivel-studio") / kHistoryDirName)) {
    log_history_failure("mkdir", ec.message());
    return;
  }
  std::string bytes;
  // Building the JSON text can throw. Caught here, before any file is opened, an exception becomes
  // a log line and the old file stays.
  try {
    bytes = write_channel_history_file(file);
  } catch (const std::exception& e) {
    log_history_failure("write", e.what());
    return;
  }
  fs::DurableWrite options;
  options.temp_path = history_temp_path(target);
  options.mode = 0600;  // set on the open descriptor, so the file is never readable by others
  options.exclusive = true;
  if (auto written = fs::write_durable_steps(target, bytes, options); !written) {
    const auto& failure = written.error();
    log_history_failure(failure.step == fs::DurableWriteFailure::Step::write ? "write" : "rename",
                        failure.error.message());
  }
}

}  // namespace

std::mutex& channel_history_lock() {
  // Never destroyed: a bridge thread may still hold it while the process exits.
  static auto* lock = new std::mutex;
  return *lock;
}

std::optional<stdfs::path> channel_history_dir() {
  auto dir = state_dir();
  if (!dir) return std::nullopt;
  return *dir / kHistoryDirName;
}

// The digest gives a file name of fixed length without separators, whatever characters the key
// holds. It cannot be turned back into the key, which is why the file also stores it as sessionId.
std::optional<stdfs::path> channel_history_path(std::string_view session_key) {
  auto dir = channel_history_dir();
  if (!dir) return std::nullopt;
  return *dir / (sha256_hex(session_key) + ".json");
}

// ordered_json keeps insertion order, so the order of the assignments below is the key order in
// the file.
std::string write_channel_history_file(const ChannelHistoryFile& file) {
  ordered_json turns = ordered_json::array();
  for (const ChannelHistoryTurn& turn : file.turns) {
    ordered_json t = ordered_json::object();
    t["role"] = turn.role;
    t["text"] = turn.text;
    t["atSecs"] = turn.atSecs;
    turns.push_back(std::move(t));
  }
  ordered_json doc = ordered_json::object();
  doc["version"] = file.version;
  doc["sessionId"] = file.sessionId;
  doc["turns"] = std::move(turns);
  return json::dump_pretty(doc);
}

Result<ChannelHistoryFile> read_channel_history_file(std::string_view text) {
  const ordered_json doc = TRY(json::parse_strict_ordered(text));
  ChannelHistoryFile file;
  file.version = TRY(json::read_field<std::uint32_t>(doc, "version"));
  file.sessionId = TRY(json::read_field<std::string>(doc, "sessionId"));
  const ordered_json* turns = json::find_field(doc, "turns");
  if (!turns) return fail(parse_error("missing field `turns`"));
  if (!turns->is_array()) return fail(json::invalid_type_error(*turns, "a sequence"));
  // One bad turn refuses the whole file; load_channel_history then reports no turns rather than a
  // partial conversation.
  for (const ordered_json& value : *turns) {
    if (!value.is_object()) return fail(json::invalid_type_error(value, "struct ChannelHistoryTurn"));
    file.turns.push_back(TRY(read_history_turn(value)));
  }
  return file;
}

// Takes no lock, which lets append_channel_history call it while holding the lock. Other readers
// can do without it because a write replaces the file by rename.
std::vector<ChannelHistoryTurn> load_channel_history(std::string_view session_key) {
  const auto path = channel_history_path(session_key);
  if (!path) return {};
  auto bytes = fs::read_file_bounded(*path, kHistoryFileReadCap);
  if (!bytes) return {};
  auto file = read_channel_history_file(*bytes);
  // The name is only a digest of the key, so the stored sessionId has to confirm that the file
  // belongs to this conversation.
  if (!file || file->version != kChannelHistoryVersion || file->sessionId != session_key) return {};
  return std::move(file->turns);
}

void append_channel_history(std::string_view session_key, std::optional<std::string_view> owner_text,
                            std::optional<std::string_view> assistant_text) {
  const auto path = channel_history_path(session_key);
  if (!path) return;
  // Locked before the load: if two appends read the same old turns, the later rename would discard
  // the earlier one's addition.
  std::lock_guard hold(channel_history_lock());
  ChannelHistoryFile file;
  file.sessionId = std::string(session_key);
  file.turns = load_channel_history(session_key);
  // Read once, so both sides of an exchange carry the same time; their order in the file comes
  // from `sides`, owner first.
  const std::uint64_t at = now_secs();
  const std::pair<std::string_view, std::optional<std::string_view>> sides[] = {{"USER", owner_text},
                                                                                {"ASSISTANT", assistant_text}};
  for (const auto& [role, raw] : sides) {
    if (!raw) continue;
    std::string stored = defuse_history_text(*raw);
    if (stored.empty()) continue;
    file.turns.push_back({std::string(role), std::move(stored), at});
  }
  // Trims from the front after adding: 16 loaded turns plus 2 new ones make 18, and the 2 oldest
  // go. The size test also keeps the unsigned subtraction from wrapping.
  if (file.turns.size() > kChannelHistoryMaxTurns)
    file.turns.erase(file.turns.begin(),
                     file.turns.begin() + static_cast<std::ptrdiff_t>(file.turns.size() - kChannelHistoryMaxTurns));
  write_history_locked(*path, file);
}

void clear_channel_history(std::string_view session_key) {
  const auto path = channel_history_path(session_key);
  if (!path) return;
  // Without the lock a removal could fall between an append's load and its rename, and the rename
  // would bring the cleared turns back.
  std::lock_guard hold(channel_history_lock());
  std::error_code ignored;
  // The error_code overload reports a failure through its argument instead of throwing.
  stdfs::remove(*path, ignored);
}

void clear_teams_channel_history(const std::optional<std::string>& self_chat_id) {
  if (!self_chat_id) return;
  // The text must match the session key the turns were stored under exactly, since any difference
  // gives another digest and so another file. The lock is taken inside the call, so the caller
  // must not hold it.
  clear_channel_history("teams:" + *self_chat_id);
}

}  // namespace orrivel::channel_routing
