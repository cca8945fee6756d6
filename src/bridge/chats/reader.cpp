// The readers of the stored records. One streaming reader serves every record: a chat, a project,
// a history snapshot and a bare message list. It refuses a repeated field only at the level of the
// records themselves; the values inside `receipts`, `steps` and `notes` are free JSON, where the
// last of a repeated key wins and keys end up in byte order. A listing or a count reads the same
// grammar without keeping message texts, so a thousand long chats cost one pass over their bytes.
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/chats/internal.h"
#include "bridge/json_strict.h"
#include "bridge/text.h"

namespace orrivel::chats {
namespace {

using nlohmann::json;

enum class FieldKind : std::uint8_t { text, optional_text, list, optional_array };

struct FieldDef {
  std::string_view name;
  FieldKind kind;
};

enum class Rec : std::uint8_t { chat, message, project, snapshot };

constexpr FieldDef kChatFields[] = {{"id", FieldKind::text},        {"title", FieldKind::text},
                                    {"projectId", FieldKind::optional_text}, {"createdAt", FieldKind::text},
                                    {"updatedAt", FieldKind::text}, {"messages", FieldKind::list}};
constexpr FieldDef kMessageFields[] = {{"role", FieldKind::text},
                                       {"text", FieldKind::text},
                                       {"ts", FieldKind::text},
                                       {"terminalState", FieldKind::optional_text},
                                       {"receipts", FieldKind::optional_array},
                                       {"steps", FieldKind::optional_array},
                                       {"notes", FieldKind::optional_array}};
constexpr FieldDef kProjectFields[] = {{"id", FieldKind::text},
                                       {"name", FieldKind::text},
                                       {"instructions", FieldKind::optional_text},
                                       {"createdAt", FieldKind::text}};
constexpr FieldDef kSnapshotFields[] = {{"savedAt", FieldKind::text},
                                        {"orrivelVersion", FieldKind::text},
                                        {"chats", FieldKind::list},
                                        {"projects", FieldKind::list}};

struct RecordDef {
  std::string_view expected;
  std::span<const FieldDef> fields;
};

// Indexed by Rec.
constexpr RecordDef kRecords[] = {{"struct Chat", kChatFields},
                                  {"struct ChatMessage", kMessageFields},
                                  {"struct Project", kProjectFields},
                                  {"struct HistorySnapshot", kSnapshotFields}};

constexpr std::size_t kMaxDepth = 127;
constexpr int kNone = -1;
constexpr int kUnknown = -2;

const RecordDef& def(Rec r) { return kRecords[static_cast<std::size_t>(r)]; }

// Walks JSON text and hands its events to a reader, as nlohmann's SAX parser would, but several
// times faster: whole runs of plain string bytes are copied at once, where nlohmann's lexer takes
// one byte at a time. It accepts exactly the grammar of RFC 8259 that the strict reader accepts
// and stops at the first fault; the wording of a syntax fault is left to the strict reader, which
// finds the same one. Nesting is bounded by the reader (127 levels), which bounds the recursion.
template <class Handler>
class Scanner {
 public:
  Scanner(std::string_view text, Handler& handler)
      : p_(text.data()), end_(text.data() + text.size()), h_(handler) {}

  // True when the text was one value with nothing but white space after it.
  bool run() {
    if (!value()) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool value() {
    skip_ws();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return object();
      case '[': return array();
      case '"':
        ++p_;
        return string(text_) && h_.string(text_);
      case 't': return literal("true") && h_.boolean(true);
      case 'f': return literal("false") && h_.boolean(false);
      case 'n': return literal("null") && h_.null();
      default: return number();
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  bool object() {
    ++p_;
    if (!h_.start_object(std::size_t(-1))) return false;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return h_.end_object();
    }
    while (true) {
      skip_ws();
      if (p_ == end_ || *p_ != '"') return false;
      ++p_;
      if (!string(key_) || !h_.key(key_)) return false;
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      if (!value()) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return h_.end_object();
    }
  }

  bool array() {
    ++p_;
    if (!h_.start_array(std::size_t(-1))) return false;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return h_.end_array();
    }
    while (true) {
      if (!value()) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return h_.end_array();
    }
  }

  static bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

  // The length of the well-formed UTF-8 sequence at p_, or 0.
  std::size_t utf8_length() const {
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = u[0];
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(u[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3 || !cont(u[1]) || !cont(u[2])) return 0;
      if (c == 0xE0 && u[1] < 0xA0) return 0;  // overlong
      if (c == 0xED && u[1] > 0x9F) return 0;  // surrogate
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4 || !cont(u[1]) || !cont(u[2]) || !cont(u[3])) return 0;
      if (c == 0xF0 && u[1] < 0x90) return 0;  // overlong
      if (c == 0xF4 && u[1] > 0x8F) return 0;  // beyond U+10FFFF
      return 4;
    }
    return 0;
  }

  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t d;
      if (c >= '0' && c <= '9') d = static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') d = static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') d = static_cast<std::uint32_t>(c - 'A' + 10);
      else return false;
      out = out << 4 | d;
    }
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': {
        std::uint32_t cp = 0;
        if (!hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low = 0;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        text::append_utf8(out, static_cast<char32_t>(cp));
        return true;
      }
      default: return false;
    }
  }

  bool string(std::string& out) {
    out.clear();
    while (true) {
      const char* run = p_;
      // Eight bytes at a time while none of them ends the plain run: a quote, a backslash, a
      // control character or the start of a multi-byte character.
      constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
      constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
      while (end_ - run >= 8) {
        std::uint64_t w;
        std::memcpy(&w, run, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t backslash = w ^ (kOnes * '\\');
        const std::uint64_t stops = ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) |
                                    ((w - kOnes * 0x20) & ~w) | w;
        if (stops & kHighs) break;
        run += 8;
      }
      while (run < end_) {
        const auto c = static_cast<unsigned char>(*run);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(p_, run);
      p_ = run;
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
        continue;
      }
      const std::size_t n = utf8_length();
      if (n == 0) return false;
      out.append(p_, n);
      p_ += n;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number() {
    const char* start = p_;
    const bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    const char* int_start = p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    const char* int_end = p_;
    const char* frac_start = nullptr;
    const char* frac_end = nullptr;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      frac_start = p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
      frac_end = p_;
    }
    long exponent = 0;
    bool has_exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      has_exponent = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) {
        if (exponent < 100000) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exponent = -exponent;
    }
    if (!frac_start && !has_exponent) {
      std::uint64_t magnitude = 0;
      auto r = std::from_chars(int_start, int_end, magnitude);
      if (r.ec == std::errc()) {
        if (!negative) return h_.number_unsigned(magnitude);
        if (magnitude <= static_cast<std::uint64_t>(INT64_MAX))
          return h_.number_integer(-static_cast<std::int64_t>(magnitude));
        if (magnitude == static_cast<std::uint64_t>(INT64_MAX) + 1) return h_.number_integer(INT64_MIN);
      }
      // An integer beyond 64 bits reads as a float.
    }
    double v = 0;
    auto r = std::from_chars(start, p_, v);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is refused. The order of magnitude tells which.
      long order = 0;
      const char* first = int_start;
      while (first < int_end && *first == '0') ++first;
      if (first < int_end) {
        order = static_cast<long>(int_end - first);
      } else if (frac_start) {
        const char* f = frac_start;
        while (f < frac_end && *f == '0') ++f;
        order = -static_cast<long>(f - frac_start);
      }
      if (order + exponent > 0) return false;
      v = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != p_) {
      return false;
    }
    return h_.number_float(v, empty_);
  }

  const char* p_;
  const char* end_;
  Handler& h_;
  std::string text_;
  std::string key_;
  const std::string empty_;
};

enum class Goal { chat, chat_header, project, snapshot, snapshot_counts, messages };

class Reader {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;

  explicit Reader(Goal goal)
      : goal_(goal), keep_(goal == Goal::chat || goal == Goal::snapshot || goal == Goal::messages) {}

  Status run(std::string_view text) {
    // A byte order mark is no white space: the scanner refuses it, as the strict reader does.
    bool ok = false;
    try {
      ok = Scanner<Reader>(text, *this).run();
    } catch (const std::exception& e) {
      return fail(orrivel::parse_error(std::string("JSON reader failed: ") + e.what()));
    }
    if (ok) return {};
    if (error_) return fail(std::move(*error_));
    // A syntax fault: the strict reader finds the same first fault and words it with its position.
    orrivel::json::ParseOptions lenient;
    lenient.refuse_duplicate_keys = false;
    auto again = orrivel::json::parse_strict(text, lenient);
    if (!again) return fail(std::move(again).error());
    return fail(orrivel::parse_error("invalid JSON"));
  }

  Chat chat;
  Project project;
  detail::HistorySnapshot snapshot;
  std::vector<ChatMessage> messages;
  std::size_t root_chat_messages = 0;
  std::size_t chat_count = 0;
  std::size_t message_count = 0;
  std::size_t project_count = 0;

  // ---- Events of the scanner ----

  bool null() { return on_scalar(json(nullptr)); }
  bool boolean(bool v) { return on_scalar(json(v)); }
  // Only "-0" reaches here as zero (a number without a sign comes to number_unsigned); it reads
  // as the float -0.0.
  bool number_integer(number_integer_t v) { return v == 0 ? on_scalar(json(-0.0)) : on_scalar(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return on_scalar(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return on_scalar(json(v)); }

  bool string(string_t& s) {
    if (skip_) return true;
    if (!build_.empty()) {
      place(json(std::move(s)));
      return true;
    }
    if (stack_.empty()) return refuse(json(s), root_expected());
    Frame& f = stack_.back();
    if (f.list) return refuse(json(s), def(f.rec).expected);
    int i = f.pending;
    f.pending = kNone;
    if (i == kUnknown) return true;
    const FieldKind kind = def(f.rec).fields[static_cast<std::size_t>(i)].kind;
    // A counting reader keeps nothing of the records it only counts.
    if (!f.keep && (kind == FieldKind::text || kind == FieldKind::optional_text)) return true;
    switch (kind) {
      case FieldKind::text: *text_field(f, i) = std::move(s); return true;
      case FieldKind::optional_text: *optional_text_field(f, i) = std::move(s); return true;
      case FieldKind::list:
      case FieldKind::optional_array: return refuse(json(s), "a sequence");
    }
    return true;
  }

  bool start_object(std::size_t) { return on_open(true); }
  bool start_array(std::size_t) { return on_open(false); }
  bool end_object() { return on_close(true); }
  bool end_array() { return on_close(false); }

  bool key(string_t& k) {
    if (skip_) return true;
    if (!build_.empty()) {
      auto& object = build_.back()->get_ref<json::object_t&>();
      // A repeated key inside free JSON: the last value wins.
      auto [it, inserted] = object.insert_or_assign(std::move(k), nullptr);
      member_ = &it->second;
      return true;
    }
    Frame& f = stack_.back();
    const auto fields = def(f.rec).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != k) continue;
      if (f.seen & (1u << i)) return stop(orrivel::json::duplicate_field_error(k));
      f.seen |= 1u << i;
      f.pending = static_cast<int>(i);
      return true;
    }
    f.pending = kUnknown;
    return true;
  }

 private:
  struct Frame {
    bool list;  // an array of records of kind `rec`, else one record object
    Rec rec;
    std::uint32_t seen = 0;
    int pending = kNone;   // the field whose value comes next
    void* target = nullptr;  // the record, or for a list the vector its elements go to
    bool keep = true;        // false for a scratch record that is only counted
  };

  std::string_view root_expected() const {
    switch (goal_) {
      case Goal::chat:
      case Goal::chat_header: return def(Rec::chat).expected;
      case Goal::project: return def(Rec::project).expected;
      case Goal::snapshot:
      case Goal::snapshot_counts: return def(Rec::snapshot).expected;
      case Goal::messages: return "a sequence";
    }
    return "a value";
  }

  bool stop(ErrorRecord e) {
    error_ = std::move(e);
    return false;
  }
  bool refuse(const json& got, std::string_view expected) {
    return stop(orrivel::json::invalid_type_error(got, expected));
  }

  std::string* text_field(Frame& f, int i) {
    switch (f.rec) {
      case Rec::chat: {
        auto* c = static_cast<Chat*>(f.target);
        std::string* slots[] = {&c->id, &c->title, nullptr, &c->createdAt, &c->updatedAt};
        return slots[i];
      }
      case Rec::message: {
        auto* m = static_cast<ChatMessage*>(f.target);
        std::string* slots[] = {&m->role, &m->text, &m->ts};
        return slots[i];
      }
      case Rec::project: {
        auto* p = static_cast<Project*>(f.target);
        std::string* slots[] = {&p->id, &p->name, nullptr, &p->createdAt};
        return slots[i];
      }
      case Rec::snapshot: {
        auto* s = static_cast<detail::HistorySnapshot*>(f.target);
        std::string* slots[] = {&s->savedAt, &s->orrivelVersion};
        return slots[i];
      }
    }
    return nullptr;
  }

  std::optional<std::string>* optional_text_field(Frame& f, int) {
    switch (f.rec) {
      case Rec::chat: return &static_cast<Chat*>(f.target)->projectId;
      case Rec::message: return &static_cast<ChatMessage*>(f.target)->terminalState;
      case Rec::project: return &static_cast<Project*>(f.target)->instructions;
      case Rec::snapshot: break;
    }
    return nullptr;
  }

  std::optional<json>* array_field(Frame& f, int i) {
    auto* m = static_cast<ChatMessage*>(f.target);
    return i == 4 ? &m->receipts : i == 5 ? &m->steps : &m->notes;
  }

  bool on_scalar(json v) {
    if (skip_) return true;
    if (!build_.empty()) {
      place(std::move(v));
      return true;
    }
    if (stack_.empty()) return refuse(v, root_expected());
    Frame& f = stack_.back();
    if (f.list) return refuse(v, def(f.rec).expected);
    int i = f.pending;
    f.pending = kNone;
    if (i == kUnknown) return true;
    switch (def(f.rec).fields[static_cast<std::size_t>(i)].kind) {
      case FieldKind::text: return refuse(v, "a string");
      case FieldKind::optional_text:
        if (v.is_null()) return true;
        return refuse(v, "a string");
      case FieldKind::list: return refuse(v, "a sequence");
      case FieldKind::optional_array:
        if (v.is_null()) return true;
        return refuse(v, "a sequence");
    }
    return true;
  }

  bool on_open(bool object) {
    if (depth_ >= kMaxDepth) return stop(orrivel::parse_error("recursion limit exceeded"));
    ++depth_;
    if (skip_) {
      ++skip_;
      return true;
    }
    if (!build_.empty()) {
      build_.push_back(place(object ? json::object() : json::array()));
      return true;
    }
    const json shape = object ? json::object() : json::array();
    if (stack_.empty()) return open_root(object, shape);
    Frame& f = stack_.back();
    if (f.list) {
      if (!object) return refuse(shape, def(f.rec).expected);
      return open_element(f.rec, f.target);
    }
    const int i = f.pending;
    f.pending = kNone;
    if (i == kUnknown) {
      skip_ = 1;
      return true;
    }
    switch (def(f.rec).fields[static_cast<std::size_t>(i)].kind) {
      case FieldKind::text:
      case FieldKind::optional_text: return refuse(shape, "a string");
      case FieldKind::list: {
        if (object) return refuse(shape, "a sequence");
        Frame list{true, Rec::message, 0, kNone, nullptr, keep_};
        if (f.rec == Rec::chat) {
          list.target = &static_cast<Chat*>(f.target)->messages;
        } else {  // the snapshot's chats and projects
          auto* s = static_cast<detail::HistorySnapshot*>(f.target);
          list.rec = i == 2 ? Rec::chat : Rec::project;
          list.target = i == 2 ? static_cast<void*>(&s->chats) : static_cast<void*>(&s->projects);
        }
        stack_.push_back(list);
        return true;
      }
      case FieldKind::optional_array: {
        if (object) return refuse(shape, "a sequence");
        if (!keep_) {
          skip_ = 1;
          return true;
        }
        auto* slot = array_field(f, i);
        *slot = json::array();
        build_.push_back(&**slot);
        return true;
      }
    }
    return true;
  }

  bool open_root(bool object, const json& shape) {
    switch (goal_) {
      case Goal::chat:
      case Goal::chat_header:
        if (!object) return refuse(shape, root_expected());
        chat_messages_ = 0;
        stack_.push_back(Frame{false, Rec::chat, 0, kNone, &chat});
        return true;
      case Goal::project:
        if (!object) return refuse(shape, root_expected());
        stack_.push_back(Frame{false, Rec::project, 0, kNone, &project});
        return true;
      case Goal::snapshot:
      case Goal::snapshot_counts:
        if (!object) return refuse(shape, root_expected());
        stack_.push_back(Frame{false, Rec::snapshot, 0, kNone, &snapshot});
        return true;
      case Goal::messages:
        if (object) return refuse(shape, root_expected());
        stack_.push_back(Frame{true, Rec::message, 0, kNone, &messages});
        return true;
    }
    return false;
  }

  // Readers that only count keep each element in one scratch record, overwritten by the next.
  bool open_element(Rec rec, void* list) {
    void* target = nullptr;
    switch (rec) {
      case Rec::message:
        if (keep_) {
          auto& v = *static_cast<std::vector<ChatMessage>*>(list);
          target = &v.emplace_back();
        } else {
          scratch_message_ = ChatMessage{};
          target = &scratch_message_;
        }
        break;
      case Rec::chat:
        chat_messages_ = 0;
        if (keep_) {
          auto& v = *static_cast<std::vector<Chat>*>(list);
          target = &v.emplace_back();
        } else {
          scratch_chat_ = Chat{};
          target = &scratch_chat_;
        }
        break;
      case Rec::project:
        if (keep_) {
          auto& v = *static_cast<std::vector<Project>*>(list);
          target = &v.emplace_back();
        } else {
          scratch_project_ = Project{};
          target = &scratch_project_;
        }
        break;
      case Rec::snapshot: return false;
    }
    stack_.push_back(Frame{false, rec, 0, kNone, target, keep_});
    return true;
  }

  bool on_close(bool object) {
    --depth_;
    if (skip_) {
      --skip_;
      return true;
    }
    if (!build_.empty()) {
      build_.pop_back();
      return true;
    }
    Frame f = stack_.back();
    stack_.pop_back();
    if (!object) return true;
    const auto fields = def(f.rec).fields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const bool required = fields[i].kind == FieldKind::text || fields[i].kind == FieldKind::list;
      if (required && !(f.seen & (1u << i))) return stop(orrivel::json::missing_field_error(fields[i].name));
    }
    switch (f.rec) {
      case Rec::message: ++chat_messages_; break;
      case Rec::chat:
        ++chat_count;
        message_count += chat_messages_;
        root_chat_messages = chat_messages_;
        break;
      case Rec::project: ++project_count; break;
      case Rec::snapshot: break;
    }
    return true;
  }

  // Places a value where the free JSON being built expects its next one. Addresses on build_
  // stay valid: a container grows only after its open child has closed.
  json* place(json&& v) {
    json* parent = build_.back();
    if (parent->is_array()) {
      auto& items = parent->get_ref<json::array_t&>();
      items.push_back(std::move(v));
      return &items.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  Goal goal_;
  bool keep_;
  std::vector<Frame> stack_;
  std::vector<json*> build_;
  json* member_ = nullptr;
  std::size_t skip_ = 0;
  std::size_t depth_ = 0;
  std::size_t chat_messages_ = 0;
  ChatMessage scratch_message_;
  Chat scratch_chat_;
  Project scratch_project_;
  std::optional<ErrorRecord> error_;
};

}  // namespace

Result<Chat> parse_chat_json(std::string_view bytes) {
  Reader r(Goal::chat);
  TRY(r.run(bytes));
  return std::move(r.chat);
}

Result<Project> parse_project_json(std::string_view bytes) {
  Reader r(Goal::project);
  TRY(r.run(bytes));
  return std::move(r.project);
}

namespace detail {

Result<ChatHeader> read_chat_header(std::string_view text) {
  Reader r(Goal::chat_header);
  TRY(r.run(text));
  return ChatHeader{std::move(r.chat.id),        std::move(r.chat.title),     std::move(r.chat.projectId),
                    std::move(r.chat.createdAt), std::move(r.chat.updatedAt), r.root_chat_messages};
}

Result<std::vector<ChatMessage>> read_messages(std::string_view text) {
  Reader r(Goal::messages);
  TRY(r.run(text));
  return std::move(r.messages);
}

Result<HistorySnapshot> read_snapshot(std::string_view text) {
  Reader r(Goal::snapshot);
  TRY(r.run(text));
  return std::move(r.snapshot);
}

Result<SnapshotCounts> read_snapshot_counts(std::string_view text) {
  Reader r(Goal::snapshot_counts);
  TRY(r.run(text));
  return SnapshotCounts{std::move(r.snapshot.savedAt), r.chat_count, r.message_count, r.project_count};
}

}  // namespace detail
}  // namespace orrivel::chats
