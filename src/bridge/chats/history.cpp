// The daily history snapshots: one coarse copy of every chat and project per UTC day, written at
// start, kept to the 30 newest days, and the commands that list, compare and restore them.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "bridge/audit.h"
#include "bridge/chats.h"
#include "bridge/chats/internal.h"
#include "bridge/clock.h"
#include "bridge/json_strict.h"
#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::chats {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::size_t kKeptDays = 30;
constexpr std::string_view kRecordIndent = "    ";  // a record inside the snapshot's arrays
constexpr std::size_t kMaxWorkers = 8;
constexpr std::size_t kFilesPerWorker = 32;

// One pass at a time writes the day file, so two passes cannot interleave their decisions.
std::mutex& history_mutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::string day_name(std::int64_t unix_secs) {
  const CivilTime t = civil_from_unix_secs(std::max<std::int64_t>(unix_secs, 0));
  return fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
}

// `name` without ".json", when it has that extension and a stem of 10 bytes of valid text.
std::optional<std::string> day_stem(const std::string& name) {
  if (!detail::has_json_extension(name)) return std::nullopt;
  std::string stem = name.substr(0, name.size() - 5);
  if (stem.size() != 10 || !text::is_valid_utf8(stem)) return std::nullopt;
  return stem;
}

void chat_files_in(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  auto names = detail::list_dir(dir);
  if (!names) return;
  for (const auto& name : *names)
    if (detail::has_json_extension(name)) out.push_back(dir / name);
}

// The chat files of the store in the order load_all_chats reads them: `chats`, then each
// project's `chats`, each in directory order.
Result<std::vector<stdfs::path>> store_chat_files() {
  std::vector<stdfs::path> files;
  chat_files_in(TRY(chats_dir()), files);
  const stdfs::path projects = TRY(projects_dir());
  auto entries = detail::list_dir(projects);
  if (!entries) return files;
  for (const auto& name : *entries) {
    const stdfs::path sub = projects / name / "chats";
    if (detail::is_dir_following(sub)) chat_files_in(sub, files);
  }
  return files;
}

// Visits the text of every readable chat file of the store.
template <class Visit>
Status visit_store(Visit&& visit) {
  for (const auto& file : TRY(store_chat_files())) {
    auto text = detail::read_whole_file(file, false);
    if (text) visit(*text);
  }
  return {};
}

// Runs work(share, begin, end) over contiguous shares of `count` items, on up to kMaxWorkers
// threads, the calling one included. Reading and parsing a thousand long chats is most of a pass,
// and the shares are independent. False when a share did not run to its end (its thread died),
// since a silently missing share would leave chats out of a count or a snapshot.
template <class Work>
bool in_shares(std::size_t count, Work&& work) {
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t shares = std::min({cores, kMaxWorkers, count / kFilesPerWorker + 1});
  std::vector<char> finished(shares, 0);
  auto run = [&](std::size_t share) {
    work(share, count * share / shares, count * (share + 1) / shares);
    finished[share] = 1;
  };
  {
    std::vector<runtime::NamedThread> threads;
    for (std::size_t share = 1; share < shares; ++share) {
      auto thread = runtime::spawn_named("chats-history-" + std::to_string(share), [&run, share] { run(share); });
      if (thread)
        threads.push_back(std::move(*thread));
      else
        run(share);
    }
    run(0);
    for (auto& t : threads) (void)t.join();
  }
  return std::all_of(finished.begin(), finished.end(), [](char done) { return done != 0; });
}

// Runs `side` on a thread of its own while `main` runs here, and gives both results; `side` runs
// here afterwards when no thread could be had or its thread died.
template <class Side, class Main>
auto alongside(Side&& side, Main&& main) {
  std::optional<std::invoke_result_t<Side&>> side_result;
  auto thread = runtime::spawn_named("chats-history-count", [&] { side_result.emplace(side()); });
  auto main_result = main();
  if (thread) (void)thread->join();
  if (!side_result) side_result.emplace(side());
  return std::pair{std::move(*side_result), std::move(main_result)};
}

struct LiveCounts {
  std::uint64_t chats = 0;
  std::uint64_t messages = 0;
};

// What load_all_chats would find, counted without keeping it.
Result<LiveCounts> count_live_chats() {
  const auto files = TRY(store_chat_files());
  std::vector<LiveCounts> counts(kMaxWorkers);
  const bool whole = in_shares(files.size(), [&](std::size_t share, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto text = detail::read_whole_file(files[i], false);
      if (!text) continue;
      if (auto header = detail::read_chat_header(*text)) {
        ++counts[share].chats;
        counts[share].messages += header->messageCount;
      }
    }
  });
  if (!whole) return fail(io_failed_error("count chats: a worker stopped before its end"));
  LiveCounts total;
  for (const auto& c : counts) {
    total.chats += c.chats;
    total.messages += c.messages;
  }
  return total;
}

std::vector<Project> load_projects() {
  std::vector<Project> out;
  auto dir = projects_dir();
  if (!dir) return out;
  auto names = detail::list_dir(*dir);
  if (!names) return out;
  for (const auto& name : *names) {
    auto text = detail::read_whole_file(*dir / name / "project.json", false);
    if (!text) continue;
    if (auto project = parse_project_json(*text)) out.push_back(std::move(*project));
  }
  return out;
}

// One element of a snapshot array: a separator, then the record's own pretty form indented to its
// place. That is byte for byte what pretty-printing the whole document gives (raw line feeds occur
// only between tokens), without building the whole document in memory.
void append_entry(detail::Bytes& out, const std::string& text) {
  out += ",\n";
  out += kRecordIndent;
  std::size_t from = 0;
  for (std::size_t lf; (lf = text.find('\n', from)) != std::string::npos; from = lf + 1) {
    out.append(std::string_view(text).substr(from, lf + 1 - from));
    out += kRecordIndent;
  }
  out.append(std::string_view(text).substr(from));
}

// The entries of every readable chat among `files`, in their order.
Result<std::vector<detail::Bytes>> encode_chat_entries(const std::vector<stdfs::path>& files) {
  std::vector<detail::Bytes> pieces(kMaxWorkers);
  const bool whole = in_shares(files.size(), [&](std::size_t share, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto text = detail::read_whole_file(files[i], false);
      if (!text) continue;
      if (auto chat = parse_chat_json(*text)) append_entry(pieces[share], encode_chat_pretty(*chat));
    }
  });
  if (!whole) return fail(io_failed_error("encode snapshot: a worker stopped before its end"));
  return pieces;
}

void append_array(detail::Bytes& out, std::vector<detail::Bytes>& pieces) {
  bool first = true;
  for (auto& piece : pieces) {
    if (piece.empty()) continue;
    // Every entry starts with its separator; the array's first one has none.
    if (first) {
      out += "[";
      out.append(piece.view().substr(1));
    } else {
      out.append(piece.view());
    }
    first = false;
    piece = detail::Bytes();
  }
  out += first ? "[]" : "\n  ]";
}

detail::Bytes compose_snapshot(const std::string& saved_at, std::vector<detail::Bytes> chat_entries,
                               const std::vector<Project>& projects) {
  std::vector<detail::Bytes> project_entries(1);
  for (const Project& p : projects) append_entry(project_entries[0], encode_project_pretty(p));
  std::size_t size = 256 + project_entries[0].size();
  for (const auto& piece : chat_entries) size += piece.size();
  detail::Bytes out;
  out.reserve(size);
  out += "{\n  \"savedAt\": ";
  out += orrivel::json::dump_compact(nlohmann::json(saved_at));
  out += ",\n  \"orrivelVersion\": ";
  out += orrivel::json::dump_compact(nlohmann::json(app_version));
  out += ",\n  \"chats\": ";
  append_array(out, chat_entries);
  out += ",\n  \"projects\": ";
  append_array(out, project_entries);
  out += "\n}";
  return out;
}

ordered_json snapshot_summary_json(const HistorySnapshotSummary& s) {
  ordered_json out = ordered_json::object();
  out["date"] = s.date;
  out["savedAt"] = s.savedAt;
  out["chatCount"] = s.chatCount;
  out["messageCount"] = s.messageCount;
  out["projectCount"] = s.projectCount;
  out["fileSizeBytes"] = s.fileSizeBytes;
  return out;
}

// The summaries of readable day files, newest first, stopping after `limit` of them. Sorting by
// name before reading gives the same list as sorting the summaries, and lets the integrity check
// read only the newest file instead of all thirty.
Result<std::vector<HistorySnapshotSummary>> list_snapshots(std::size_t limit) {
  const stdfs::path dir = TRY(history_dir());
  std::vector<HistorySnapshotSummary> out;
  auto names = detail::list_dir(dir);
  if (!names) return out;
  std::vector<std::pair<std::string, std::string>> candidates;  // stem, file name
  for (const auto& name : *names)
    if (auto stem = day_stem(name)) candidates.emplace_back(std::move(*stem), name);
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [stem, name] : candidates) {
    if (out.size() >= limit) break;
    const stdfs::path file = dir / name;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) continue;
    // The reader refuses bytes that are not UTF-8 itself.
    auto text = detail::read_large_file(file);
    if (!text) continue;
    auto counts = detail::read_snapshot_counts(text->view());
    if (!counts) continue;
    out.push_back(HistorySnapshotSummary{stem, std::move(counts->savedAt), counts->chats, counts->messages,
                                         counts->projects, static_cast<std::uint64_t>(st.st_size)});
  }
  return out;
}

bool is_day_text(std::string_view date) {
  if (date.size() != 10) return false;
  for (std::size_t i = 0; i < date.size(); ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? date[i] != '-' : (date[i] < '0' || date[i] > '9')) return false;
  }
  return true;
}

}  // namespace

Result<stdfs::path> history_dir() {
  stdfs::path dir = TRY(studio_root()) / "chats-history";
  if (auto ec = detail::make_private_dir_all(dir))
    return fail(io_failed_error("create history dir: " + detail::reason_of(ec)));
  detail::keep_private(dir);
  return dir;
}

void collect_chats_in_dir(const stdfs::path& dir, std::vector<Chat>& out) {
  std::vector<stdfs::path> files;
  chat_files_in(dir, files);
  for (const auto& file : files) {
    auto text = detail::read_whole_file(file, false);
    if (!text) continue;
    if (auto chat = parse_chat_json(*text)) out.push_back(std::move(*chat));
  }
}

Result<std::vector<Chat>> load_all_chats() {
  std::vector<Chat> out;
  TRY(visit_store([&](const std::string& text) {
    if (auto chat = parse_chat_json(text)) out.push_back(std::move(*chat));
  }));
  return out;
}

Result<std::vector<HistorySnapshotSummary>> list_history_snapshots() { return list_snapshots(SIZE_MAX); }

void prune_history_snapshots(const stdfs::path& dir) {
  auto names = detail::list_dir(dir);
  if (!names) return;
  std::vector<std::pair<std::string, std::string>> candidates;
  for (const auto& name : *names) {
    auto stem = day_stem(name);
    if (stem && std::count(stem->begin(), stem->end(), '-') == 2) candidates.emplace_back(std::move(*stem), name);
  }
  if (candidates.size() <= kKeptDays) return;
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kKeptDays; i < candidates.size(); ++i) ::unlink((dir / candidates[i].second).c_str());
}

Result<stdfs::path> snapshot_chats_history_at(std::int64_t unix_secs) {
  std::lock_guard guard(history_mutex());
  const stdfs::path dir = TRY(history_dir());
  const std::string date = day_name(unix_secs);
  const stdfs::path day = dir / (date + ".json");

  // The same day's file is only ever replaced by a store holding more chats or more messages, so
  // chats lost between two starts of one day stay in the morning's copy.
  if (detail::exists_following(day)) {
    // The live count does not depend on the day file: both are read at once.
    const auto [live, held] = alongside(count_live_chats, [&]() -> Result<detail::SnapshotCounts> {
      auto text = detail::read_large_file(day);
      if (!text) return fail(text.error());
      return detail::read_snapshot_counts(text->view());
    });
    if (held) {
      const bool replace = (live && live->chats > held->chats) || (live ? live->messages : 0) > held->messages;
      if (!replace) {
        prune_history_snapshots(dir);
        return day;
      }
    }
  }
  // The live chats as load_all_chats finds them, read and encoded without holding them all.
  const auto files = TRY(store_chat_files());
  auto entries = TRY(encode_chat_entries(files));
  const detail::Bytes bytes = compose_snapshot(format_iso8601_secs(unix_secs), std::move(entries), load_projects());
  auto written = detail::write_private_file(day, bytes.view(), dir / (date + ".json.tmp"));
  if (!written)
    return fail(io_failed_error((written.error().renaming ? "rename snapshot: " : "write snapshot: ") +
                                written.error().reason));
  prune_history_snapshots(dir);
  return day;
}

void snapshot_chats_history() {
  Result<stdfs::path> done = fail(io_failed_error("snapshot pass did not run"));
  try {
    done = snapshot_chats_history_at(static_cast<std::int64_t>(now_secs()));
  } catch (const std::exception& e) {
    done = fail(io_failed_error(std::string("snapshot pass failed: ") + e.what()));
  }
  if (done)
    std::fprintf(stderr, "[chats-history] snapshot OK at %s\n", done->c_str());
  else
    std::fprintf(stderr, "[chats-history] snapshot failed (non-fatal): %s (%s)\n", done.error().message.c_str(),
                 done.error().kind.c_str());
}

namespace detail {

Result<ordered_json> history_snapshots_answer() {
  const auto summaries = TRY(list_history_snapshots());
  ordered_json out = ordered_json::array();
  for (const auto& s : summaries) out.push_back(snapshot_summary_json(s));
  return out;
}

Result<ordered_json> integrity_check_answer() {
  auto [counted, latest] = alongside(count_live_chats, [] { return list_snapshots(1); });
  const LiveCounts live = TRY(std::move(counted));
  const std::uint64_t live_chats = live.chats;
  const std::uint64_t live_messages = live.messages;
  ordered_json out = ordered_json::object();
  out["liveChatCount"] = live_chats;
  out["liveMessageCount"] = live_messages;
  if (latest && !latest->empty()) {
    const auto& newest = latest->front();
    const std::int64_t missing = static_cast<std::int64_t>(newest.chatCount) - static_cast<std::int64_t>(live_chats);
    out["latestSnapshot"] = snapshot_summary_json(newest);
    out["potentialDataLoss"] = missing > 0;
    out["missingChatCount"] = missing;
  } else {
    out["latestSnapshot"] = nullptr;
    out["potentialDataLoss"] = false;
    out["missingChatCount"] = std::int64_t{0};
  }
  return out;
}

Result<ordered_json> history_restore_answer(const std::string& date, bool include_projects) {
  // The date becomes a file name: only the exact day form may reach the file system.
  if (!is_day_text(date)) return fail(error_of_kind("invalid_input", "date must be YYYY-MM-DD"));
  const stdfs::path file = TRY(history_dir()) / (date + ".json");
  if (!exists_following(file)) return fail(store_not_found_error("snapshot", date));
  auto text = read_large_file(file);
  if (!text) return fail(io_failed_error("read snapshot: " + text.error().message));
  if (!text::is_valid_utf8(text->view())) return fail(io_failed_error("read snapshot: stream did not contain valid UTF-8"));
  auto snapshot = read_snapshot(text->view());
  if (!snapshot) return fail(io_failed_error("parse snapshot: " + snapshot.error().message));

  std::uint64_t chats_restored = 0, projects_restored = 0, chats_skipped = 0;
  if (include_projects) {
    for (const Project& project : snapshot->projects) {
      if (!is_valid_store_id(project.id)) continue;
      const stdfs::path dir = TRY(projects_dir()) / project.id;
      const stdfs::path target = dir / "project.json";
      std::shared_lock tree(project_tree_mutex());
      if (exists_following(target)) continue;
      if (auto ec = make_private_dir_all(dir)) return fail(io_failed_error("mkdir project: " + reason_of(ec)));
      auto written = write_private_file(target, encode_project_pretty(project), unique_temp_path(target));
      if (!written) return fail(io_failed_error("write project: " + written.error().reason));
      ++projects_restored;
    }
  }
  for (const Chat& chat : snapshot->chats) {
    if (!is_valid_store_id(chat.id)) continue;
    // Held so that a chat written by a command meanwhile is not replaced by the older copy.
    ChatLock lock(chat.id);
    // A chat that lives anywhere in the store (moved to another project since the snapshot, say)
    // is not brought back as a second, older copy.
    auto present = find_chat_path(chat.id);
    if (present) {
      ++chats_skipped;
      continue;
    }
    if (present.error().kind != "not_found") return fail(std::move(present).error());
    std::shared_lock tree(project_tree_mutex());
    stdfs::path dir;
    if (chat.projectId && is_valid_store_id(*chat.projectId)) {
      dir = TRY(projects_dir()) / *chat.projectId / "chats";
      if (auto ec = make_private_dir_all(dir)) return fail(io_failed_error("mkdir proj chats: " + reason_of(ec)));
    } else {
      dir = TRY(chats_dir());
    }
    const stdfs::path target = dir / (chat.id + ".json");
    auto written = write_private_file(target, encode_chat_pretty(chat), unique_temp_path(target));
    if (!written) return fail(io_failed_error("write chat: " + written.error().reason));
    ++chats_restored;
  }
  ordered_json out = ordered_json::object();
  out["chatsRestored"] = chats_restored;
  out["projectsRestored"] = projects_restored;
  out["chatsSkipped"] = chats_skipped;
  return out;
}

}  // namespace detail
}  // namespace orrivel::chats
