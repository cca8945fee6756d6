// Transcript events: the exact line writer, the lenient line reader, and the transcript file's
// append and tail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bridge/fsutil.h"
#include "bridge/jobs.h"
#include "bridge/jobs/internal.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::jobs {
namespace {

using Doc = nlohmann::json;
using detail::Json;

// Indexed like TranscriptPayload: each kind's text and its own fields in line order.
struct KindDef {
  std::string_view kind;
  std::span<const std::string_view> fields;
};
constexpr std::string_view kTextFields[] = {"text"};
constexpr std::string_view kRevisionFields[] = {"plan_revision"};
constexpr std::string_view kPlanUpdatedFields[] = {"plan_revision", "change_summary"};
constexpr std::string_view kActionFields[] = {"step_id",    "action_name", "argument_summary", "tokens_in",
                                              "tokens_out", "cost_cents",  "observation",      "error"};
constexpr std::string_view kReflectionFields[] = {"plan_revision", "goal_achieved", "notes"};
constexpr std::string_view kApprovalFields[] = {"step_id", "action_name"};
constexpr std::string_view kReasonFields[] = {"reason"};
constexpr std::string_view kSummaryFields[] = {"summary"};
constexpr KindDef kKinds[] = {
    {"user_prompt", kTextFields},
    {"plan_started", kRevisionFields},
    {"plan_updated", kPlanUpdatedFields},
    {"action", kActionFields},
    {"reflection", kReflectionFields},
    {"approval_requested", kApprovalFields},
    {"approval_granted", kApprovalFields},
    {"approval_denied", kApprovalFields},
    {"pause", kReasonFields},
    {"resume", {}},
    {"cancel", {}},
    {"done", kSummaryFields},
    {"failed", kReasonFields},
};
static_assert(std::size(kKinds) == std::variant_size_v<TranscriptPayload>);

// ---- Writing ----

struct Writer {
  Json& out;
  void operator()(const event::UserPrompt& e) const { out["text"] = e.text; }
  void operator()(const event::PlanStarted& e) const { out["plan_revision"] = e.plan_revision; }
  void operator()(const event::PlanUpdated& e) const {
    out["plan_revision"] = e.plan_revision;
    out["change_summary"] = e.change_summary;
  }
  void operator()(const event::Action& e) const {
    out["step_id"] = e.step_id;
    out["action_name"] = e.action_name;
    out["argument_summary"] = e.argument_summary;
    out["tokens_in"] = e.tokens_in;
    out["tokens_out"] = e.tokens_out;
    out["cost_cents"] = e.cost_cents;
    out["observation"] = e.observation;
    out["error"] = detail::nullable_json(e.error);
  }
  void operator()(const event::Reflection& e) const {
    out["plan_revision"] = e.plan_revision;
    out["goal_achieved"] = e.goal_achieved;
    out["notes"] = e.notes;
  }
  template <class Approval>
    requires(std::same_as<Approval, event::ApprovalRequested> || std::same_as<Approval, event::ApprovalGranted> ||
             std::same_as<Approval, event::ApprovalDenied>)
  void operator()(const Approval& e) const {
    out["step_id"] = e.step_id;
    out["action_name"] = e.action_name;
  }
  void operator()(const event::Pause& e) const { out["reason"] = e.reason; }
  void operator()(const event::Resume&) const {}
  void operator()(const event::Cancel&) const {}
  void operator()(const event::Done& e) const { out["summary"] = e.summary; }
  void operator()(const event::Failed& e) const { out["reason"] = e.reason; }
};

// ---- Reading one line ----

// The fields of a line's object; any that is missing or of the wrong type rejects the line.
class Fields {
 public:
  explicit Fields(const Doc& object) : object_(object) {}

  std::optional<std::string> text(std::string_view key) const { return get<std::string>(key); }
  std::optional<std::uint64_t> u64(std::string_view key) const { return get<std::uint64_t>(key); }
  std::optional<std::uint32_t> u32(std::string_view key) const { return get<std::uint32_t>(key); }
  std::optional<bool> boolean(std::string_view key) const { return get<bool>(key); }
  const Doc* find(std::string_view key) const { return json::find_field(object_, key); }

 private:
  template <class T>
  std::optional<T> get(std::string_view key) const {
    auto value = json::read_field<T>(object_, key);
    if (!value) return std::nullopt;
    return std::move(*value);
  }
  const Doc& object_;
};

// Short-circuits a line reader when a field is missing or wrong.
#define JOBS_FIELD(var, expr) \
  auto var = (expr);          \
  if (!var) return std::nullopt

std::optional<TranscriptPayload> read_payload(std::size_t kind, const Fields& f) {
  switch (kind) {
    case 0: {
      JOBS_FIELD(text, f.text("text"));
      return event::UserPrompt{std::move(*text)};
    }
    case 1: {
      JOBS_FIELD(revision, f.u32("plan_revision"));
      return event::PlanStarted{*revision};
    }
    case 2: {
      JOBS_FIELD(revision, f.u32("plan_revision"));
      JOBS_FIELD(summary, f.text("change_summary"));
      return event::PlanUpdated{*revision, std::move(*summary)};
    }
    case 3: {
      event::Action a;
      JOBS_FIELD(step, f.text("step_id"));
      JOBS_FIELD(name, f.text("action_name"));
      JOBS_FIELD(args, f.text("argument_summary"));
      JOBS_FIELD(in, f.u64("tokens_in"));
      JOBS_FIELD(out, f.u64("tokens_out"));
      JOBS_FIELD(cost, f.u64("cost_cents"));
      a.step_id = std::move(*step);
      a.action_name = std::move(*name);
      a.argument_summary = std::move(*args);
      a.tokens_in = *in;
      a.tokens_out = *out;
      a.cost_cents = *cost;
      if (f.find("observation")) {
        JOBS_FIELD(observation, f.text("observation"));
        a.observation = std::move(*observation);
      }
      if (const Doc* error = f.find("error"); error && !error->is_null()) {
        JOBS_FIELD(text, f.text("error"));
        a.error = std::move(*text);
      }
      return a;
    }
    case 4: {
      JOBS_FIELD(revision, f.u32("plan_revision"));
      JOBS_FIELD(achieved, f.boolean("goal_achieved"));
      JOBS_FIELD(notes, f.text("notes"));
      return event::Reflection{*revision, *achieved, std::move(*notes)};
    }
    case 5:
    case 6:
    case 7: {
      JOBS_FIELD(step, f.text("step_id"));
      JOBS_FIELD(name, f.text("action_name"));
      if (kind == 5) return event::ApprovalRequested{std::move(*step), std::move(*name)};
      if (kind == 6) return event::ApprovalGranted{std::move(*step), std::move(*name)};
      return event::ApprovalDenied{std::move(*step), std::move(*name)};
    }
    case 8: {
      JOBS_FIELD(reason, f.text("reason"));
      return event::Pause{std::move(*reason)};
    }
    case 9: return event::Resume{};
    case 10: return event::Cancel{};
    case 11: {
      JOBS_FIELD(summary, f.text("summary"));
      return event::Done{std::move(*summary)};
    }
    case 12: {
      JOBS_FIELD(reason, f.text("reason"));
      return event::Failed{std::move(*reason)};
    }
  }
  return std::nullopt;
}

#undef JOBS_FIELD

// A repeated "kind", "ts", "seq" or field of the kind makes the line ambiguous; a repeated key the
// kind does not know is ignored like any such key.
bool repeats_own_field(const std::vector<std::string>& repeated, const KindDef& def) {
  for (const auto& key : repeated) {
    if (key == "kind" || key == "ts" || key == "seq") return true;
    if (std::ranges::find(def.fields, key) != def.fields.end()) return true;
  }
  return false;
}

// The line of [start, end), without the CR that may stand before its LF.
std::string_view line_at(std::string_view text, std::size_t start, std::size_t end) {
  std::string_view line = text.substr(start, end - start);
  if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The lines of a file from its last to its first, read in pieces from the end, so a tail of a
// long transcript reads only as far back as its events reach. Whether a line holds an event does
// not depend on its neighbours, so the tail keeps exactly the events a walk from the start would
// keep last. The size is taken once: lines appended meanwhile are not seen, and a line still being
// written at the end is read as far as it got (and then fails to parse, like any cut line).
//
// No line longer than the store's file limit is held: such a line could be no event anyway, and
// a sparse or runaway file would otherwise be read whole into memory. It is handed out empty.
// The window is one buffer that every earlier piece is read into, in front of the bytes kept, so
// a tail holds at most one window of that limit however many long lines follow each other.
class BackwardLines {
 public:
  BackwardLines(int fd, std::uint64_t size) : fd_(fd), start_(size) {}

  // The previous line (without its LF; the text stays valid until the next call), nullopt before
  // the first line, or the errno of a failed read.
  std::expected<std::optional<std::string_view>, int> previous() {
    for (;;) {
      // A complete line ends the window, after the last LF in it.
      const char* window = buffer_.get();
      const void* lf = window_end_ == 0 ? nullptr : ::memrchr(window, '\n', window_end_);
      if (lf) {
        const std::size_t newline = static_cast<std::size_t>(static_cast<const char*>(lf) - window);
        std::string_view line(window + newline + 1, window_end_ - newline - 1);
        window_end_ = newline;
        return line;
      }
      if (start_ == 0) {
        if (done_) return std::optional<std::string_view>{};
        done_ = true;
        return std::string_view(window, window_end_);
      }
      const int err = window_end_ < detail::kStoreFileLimit ? read_before() : skip_line();
      if (err != 0) return std::unexpected(err);
    }
  }

 private:
  // Up to `n` bytes ending at the window's start into `out`: how many were read, fewer when the
  // file shrank, which then ends at what was read.
  std::expected<std::size_t, int> read_piece(char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(start_ - n + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return std::unexpected(errno);
      if (r == 0) {
        start_ = 0;  // the file shrank: what is left of it is all there is
        return got;
      }
      got += static_cast<std::size_t>(r);
    }
    start_ -= n;
    return got;
  }

  // Puts the bytes before the window in front of its unfinished first line. Each read is at least
  // as long as that line, so a very long line costs its length a few times, not its square; no
  // read takes the window past the limit.
  int read_before() {
    const std::uint64_t want =
        std::min(std::max<std::uint64_t>(kPiece, window_end_), detail::kStoreFileLimit - window_end_);
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(want, start_));
    make_room_in_front(n);
    auto got = read_piece(buffer_.get(), n);
    if (!got) return got.error();
    if (*got < n) std::memmove(buffer_.get() + *got, buffer_.get() + n, window_end_);
    window_end_ += *got;
    return 0;
  }

  // Moves the kept bytes up by `n`. A buffer too small is replaced while it is small; once a line
  // passes a few MiB the buffer is replaced once by one the size of the limit, so no long line
  // ever has a second copy of itself beside it.
  void make_room_in_front(std::size_t n) {
    const std::size_t needed = window_end_ + n;
    if (needed <= capacity_) {
      std::memmove(buffer_.get() + n, buffer_.get(), window_end_);
      return;
    }
    const std::size_t capacity = needed > kSmallWindow ? static_cast<std::size_t>(detail::kStoreFileLimit)
                                                       : std::min(std::max(needed, 2 * capacity_), kSmallWindow);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (window_end_ > 0) std::memcpy(bigger.get() + n, buffer_.get(), window_end_);
    buffer_ = std::move(bigger);
    capacity_ = capacity;
  }

  // The window's unfinished line has reached the limit: it is dropped, and the rest of it read
  // back in fixed pieces into the window's own buffer, none kept, to the LF before it. The window
  // then ends with that LF, so the dropped line comes out empty.
  int skip_line() {
    window_end_ = 0;
    while (start_ > 0) {
      auto got = read_piece(buffer_.get(), static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, start_)));
      if (!got) return got.error();
      if (const void* lf = ::memrchr(buffer_.get(), '\n', *got)) {
        window_end_ = static_cast<std::size_t>(static_cast<const char*>(lf) - buffer_.get()) + 1;
        return 0;
      }
    }
    return 0;
  }

  static constexpr std::uint64_t kPiece = 64 * 1024;
  static constexpr std::size_t kSmallWindow = 4 << 20;
  int fd_;
  std::uint64_t start_;                // file offset of the window's first byte
  std::unique_ptr<char[]> buffer_;     // bytes read and not yet handed out are [0, window_end_)
  std::size_t capacity_ = 0;
  std::size_t window_end_ = 0;
  bool done_ = false;
};

ErrorRecord read_failure(int err) { return io_error("read transcript: " + errno_text(err)); }

}  // namespace

std::string_view transcript_event_kind(const TranscriptEvent& event) { return kKinds[event.payload.index()].kind; }

std::string write_transcript_event(const TranscriptEvent& event) {
  Json out = Json::object();
  out["kind"] = transcript_event_kind(event);
  std::visit(Writer{out}, event.payload);
  out["ts"] = event.ts;
  out["seq"] = event.seq;
  return json::dump_compact(out);
}

std::optional<TranscriptEvent> parse_transcript_line(std::string_view line) {
  line = text::trim(line);
  if (line.empty()) return std::nullopt;
  std::vector<std::string> repeated;
  json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  options.repeated_keys = &repeated;
  auto doc = json::parse_strict(line, options);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Doc* kind_value = json::find_field(*doc, "kind");
  if (!kind_value || !kind_value->is_string()) return std::nullopt;
  const auto& kind_text = kind_value->get_ref<const std::string&>();
  std::size_t kind = 0;
  while (kind < std::size(kKinds) && kKinds[kind].kind != kind_text) ++kind;
  if (kind == std::size(kKinds) || repeats_own_field(repeated, kKinds[kind])) return std::nullopt;
  Fields fields(*doc);
  auto payload = read_payload(kind, fields);
  auto ts = fields.u64("ts");
  auto seq = fields.u64("seq");
  if (!payload || !ts || !seq) return std::nullopt;
  return TranscriptEvent{std::move(*payload), *ts, *seq};
}

std::optional<TranscriptEvent> read_transcript_event(TranscriptCursor& cursor) {
  const std::string_view text = cursor.text;
  while (cursor.pos < text.size()) {
    std::size_t start = cursor.pos;
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    cursor.pos = end == text.size() ? end : end + 1;
    if (auto event = parse_transcript_line(line_at(text, start, end))) return event;
  }
  return std::nullopt;
}

Status append_jsonl_line(const std::filesystem::path& path, const TranscriptEvent& event) {
  std::string line;
  line.reserve(128);
  line += write_transcript_event(event);
  line += '\n';
  // Read access too: the last byte tells whether an earlier append was cut part-way.
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(io_error("open " + path.string() + ": " + errno_text(errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(io_error("write " + path.string() + ": " + errno_text(errno)));
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return fail(io_error("write " + path.string() + ": " + errno_text(errno)));
    // A cut line is ended here, so it is skipped alone and the new event stays readable.
    if (n == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  if (int err = fs::write_all(fd.get(), line); err != 0)
    return fail(io_error("write " + path.string() + ": " + errno_text(err)));
  if (::close(fd.release()) != 0) return fail(io_error("write " + path.string() + ": " + errno_text(errno)));
  return {};
}

Result<std::vector<TranscriptEvent>> tail_transcript(const std::filesystem::path& jobs_root, std::string_view job_id,
                                                     std::uint32_t limit) {
  std::vector<TranscriptEvent> events;
  if (!names_job_directory(job_id)) return events;
  const std::filesystem::path path = jobs_root / std::string(job_id) / "transcript.jsonl";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return events;
  // Non-blocking, so a FIFO in the file's place is refused instead of waited on.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(read_failure(errno));
  if (::fstat(fd.get(), &st) != 0) return fail(read_failure(errno));
  if (S_ISDIR(st.st_mode)) return fail(read_failure(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(read_failure(EINVAL));
  BackwardLines lines(fd.get(), static_cast<std::uint64_t>(st.st_size));
  while (events.size() < limit) {
    auto line = lines.previous();
    if (!line) return fail(read_failure(line.error()));
    if (!line->has_value()) break;
    if (auto event = parse_transcript_line(**line)) events.push_back(std::move(*event));
  }
  std::ranges::reverse(events);
  return events;
}

}  // namespace orrivel::jobs
