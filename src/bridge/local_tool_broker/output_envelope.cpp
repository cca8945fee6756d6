/*
 * Fits the JSON output of a tool under a byte cap, compares its members with a per-tool table of
 * expected shapes, and can undo a file effect through the rollback reference an output carries.
 * Trimming comes before checking: trim_output_to_cap shortens long texts first and long arrays
 * second and may still end above the cap, while check_output_envelope only measures and refuses
 * what is too large. A shape mismatch is audited but does not stop delivery. The truncation
 * markers are read back as well as written, so their wording and the code that parses them belong
 * together. The shape table and the file rollback store are built once, on first use, and only
 * read afterwards.
 */
#include "bridge/local_tool_broker/output_envelope.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <vector>

#include "bridge/audit.h"
#include "bridge/files/rollback.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/results.h"
#include "bridge/paths.h"
#include "bridge/text.h"
#include "bridge/tools/audit_record.h"

namespace orrivel::local_tool_broker {
namespace {

using nlohmann::json;

// UTF-8 bytes of the form 10xxxxxx, which continue a character and never start one.
bool is_continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Counts the bytes that start a character, so valid UTF-8 gives its number of code points: the
// bytes C3 A9 count as one. The text is not validated, and a stray continuation byte adds nothing.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The byte length of the first `chars` characters.
std::size_t char_prefix_bytes(std::string_view s, std::size_t chars) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(s[i]))) continue;
    // Stops at the first byte of the character after the prefix, so a cut never splits a
    // multi-byte sequence. For the bytes 61 C3 A9 62 and two characters, the starts are at 0, 1
    // and 3, and the result is 3.
    if (seen == chars) return i;
    ++seen;
  }
  // The text has no more than `chars` characters, so the prefix is all of it.
  return s.size();
}

// The cap applies to the serialised text, so a string is measured with its quotes and escapes: a
// line feed is one byte in memory and two in JSON.
std::size_t string_json_size(const std::string& s) { return orrivel::json::dump_compact(json(s)).size(); }

// ---- Text phase ----

struct TextCandidate {
  // Points into the output tree itself. It stays valid while strings are only replaced in place;
  // resizing an array that contains the node would leave it dangling.
  json* node;
  // The raw byte length, used only to order the candidates; the size arithmetic uses
  // string_json_size instead.
  std::size_t bytes;
};

// Gathers the string values long enough to be worth cutting, at any depth. Object keys are not
// collected, so trimming never renames a member.
void collect_trimmable_texts(json& v, std::vector<TextCandidate>& out) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    // A string never has more characters than bytes, so the cheap byte test spares short strings
    // the count. A text that already holds the truncation tag is left out, which keeps a second
    // trim from cutting into an earlier marker.
    if (s.size() >= kTrimmableTextMinChars && char_count(s) >= kTrimmableTextMinChars &&
        s.find(kTruncationTag) == std::string::npos)
      out.push_back({&v, s.size()});
  } else if (v.is_array() || v.is_object()) {
    for (auto& e : v) collect_trimmable_texts(e, out);  // objects iterate in key order
  }
}

// ---- Array phase ----

void find_largest_array(json& v, json*& candidate) {
  // Compares by number of elements, not by bytes, and the strict comparison keeps the first array
  // found among equals. Once an array becomes the candidate, its own elements are not searched: an
  // outer array of 3 met first wins over an array of 50 inside it. An array that loses the
  // comparison is searched for larger ones within.
  if (v.is_array()) {
    if (candidate == nullptr || v.size() > candidate->size()) {
      candidate = &v;
      return;
    }
    for (auto& e : v) find_largest_array(e, candidate);
  } else if (v.is_object()) {
    for (auto& e : v) find_largest_array(e, candidate);
  }
}

// An array marker starts directly with the prefix, while a text marker follows the kept text and a
// line feed, so an ordinary cut string is not taken for one.
bool is_array_marker(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() >= kTruncationPrefix.size() && s.starts_with(kTruncationPrefix);
}

// The count an earlier array marker reports: the first white-space separated word after the prefix
// as an unsigned decimal with an optional "+"; anything else reads as 0.
std::uint64_t marker_count(std::string_view marker) {
  // The caller must have checked is_array_marker first: substr throws when the string is shorter
  // than the prefix.
  std::string_view rest = marker.substr(kTruncationPrefix.size());
  std::size_t pos = 0, start = 0;
  // Whole characters are decoded here, not single bytes, so white space outside ASCII separates
  // words too. `next` is a trial position, taken over into `pos` only when the character belongs
  // to the run being skipped.
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (!text::is_white_space(text::decode_next(rest, next))) break;
    pos = next;
  }
  start = pos;
  while (pos < rest.size()) {
    std::size_t next = pos;
    if (text::is_white_space(text::decode_next(rest, next))) break;
    pos = next;
  }
  std::string_view word = rest.substr(start, pos - start);
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return 0;
  std::uint64_t n = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so that n * 10 + d cannot wrap. With n = 1844674407370955161 the
    // digit 5 still fits and gives the largest 64-bit value; the digit 6 makes the whole count
    // read as 0.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Size of an array text from the sizes of its first `n` elements.
std::size_t array_size(const std::vector<std::size_t>& prefix_sums, std::size_t n) {
  // Two brackets, the elements, and a comma between neighbours. For [1,22,333] the sums are 0, 1,
  // 3, 6, so n = 3 gives 2 + 6 + 2 = 10 bytes.
  return 2 + prefix_sums[n] + (n > 0 ? n - 1 : 0);
}

// ---- Shape vocabulary ----

bool is_uint(const json& v) {
  // The JSON library keeps signed and unsigned integers apart, and a value built from a C++ int is
  // signed even when it is positive. Both kinds are accepted from 0 upwards; a float such as 3.0
  // is not.
  if (v.is_number_unsigned()) return true;
  return v.is_number_integer() && v.get<std::int64_t>() >= 0;
}
bool is_positive(const json& v) {
  if (!is_uint(v)) return false;
  return v.is_number_unsigned() ? v.get<std::uint64_t>() >= 1 : v.get<std::int64_t>() >= 1;
}
// The library's is_number_integer is also true for unsigned values, so these are tested first and
// refused above INT64_MAX, where a signed read would change the value.
bool is_i64(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return v.is_number_integer();
}
// Accepts 0 to 4294967295. The is_uint test comes first, so a negative number is never converted
// to a large unsigned one.
bool is_u32_ref(const json& v) { return is_uint(v) && v.get<std::uint64_t>() < (std::uint64_t{1} << 32); }
// Integers of either sign pass at once; a float passes unless it is NaN or infinite.
bool is_finite(const json& v) {
  if (v.is_number_integer()) return true;
  return v.is_number_float() && std::isfinite(v.get<double>());
}
// Exactly 64 hexadecimal digits in either case, whereas is_local_file_asset_id accepts lower case
// only.
bool is_hex_digest(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
bool is_nonempty_string(const json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }
bool is_nonblank_string(const json& v) { return v.is_string() && !text::trim(v.get_ref<const std::string&>()).empty(); }
// Each `contains` must stand before its lookup: operator[] on a const JSON object requires the key
// to exist.
bool is_job_record(const json& v) {
  return v.is_object() && v.contains("id") && v["id"].is_string() && v.contains("status") && v["status"].is_string() &&
         v.contains("goal") && v["goal"].is_string();
}
// Only the prefix is tested here. The reference is resolved when roll_back_output_effect opens it.
bool is_rollback_reference(const json& v) {
  return v.is_string() && v.get_ref<const std::string&>().starts_with("rollback-v2-");
}
bool is_local_file_asset_id(const json& v) {
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  constexpr std::string_view prefix = "local-file:sha256:";
  // The prefix has 18 characters and the digest 64, which makes 82. The size test also guarantees
  // that the iterator moved past the prefix stays inside the string.
  return s.size() == 82 && s.starts_with(prefix) &&
         std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool is_hex_run(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
// 32 hexadecimal digits, hyphenated 8-4-4-4-12, braced hyphenated, or after "urn:uuid:".
bool parses_as_uuid(std::string_view s) {
  // The length is tested first, so that the fixed hyphen positions and substrings are in range.
  // The version and variant digits are not looked at.
  auto hyphenated = [](std::string_view h) {
    if (h.size() != 36) return false;
    for (std::size_t i : {8u, 13u, 18u, 23u})
      if (h[i] != '-') return false;
    return is_hex_run(h.substr(0, 8)) && is_hex_run(h.substr(9, 4)) && is_hex_run(h.substr(14, 4)) &&
           is_hex_run(h.substr(19, 4)) && is_hex_run(h.substr(24));
  };
  if (s.size() == 32) return is_hex_run(s);
  if (s.size() == 36) return hyphenated(s);
  // The 38 characters are the 36 of the hyphenated form and the two braces.
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return hyphenated(s.substr(1, 36));
  if (s.starts_with("urn:uuid:")) return hyphenated(s.substr(9));
  return false;
}

// One output object and the member tests its row is written with.
struct Obj {
  // A reference, not a copy: an Obj must not outlive the JSON value it was made from.
  const json& o;
  bool has(const char* k) const { return o.contains(k); }
  // Null means that the member is absent. A member whose value is JSON null gives a valid pointer,
  // so the rows that allow null test for it separately.
  const json* get(const char* k) const {
    auto it = o.find(k);
    return it == o.end() ? nullptr : &*it;
  }
  // An absent member fails as a wrong one does, so naming a key here also makes it required.
  // Further members of the object are not noticed; a row that forbids them adds count or only.
  template <class F>
  bool all(std::initializer_list<const char*> keys, F test) const {
    for (const char* k : keys) {
      const json* v = get(k);
      if (v == nullptr || !test(*v)) return false;
    }
    return true;
  }
  bool str(std::initializer_list<const char*> keys) const { return all(keys, [](const json& v) { return v.is_string(); }); }
  bool boolean(std::initializer_list<const char*> keys) const {
    return all(keys, [](const json& v) { return v.is_boolean(); });
  }
  bool uint(std::initializer_list<const char*> keys) const { return all(keys, is_uint); }
  bool pos(std::initializer_list<const char*> keys) const { return all(keys, is_positive); }
  bool arr(const char* k) const { return all({k}, [](const json& v) { return v.is_array(); }); }
  bool object(const char* k) const { return all({k}, [](const json& v) { return v.is_object(); }); }
  // The member must be a real boolean. An absent or non-boolean member is neither is(k, true) nor
  // is(k, false), so negating this test is not the same as asking for the opposite value.
  bool is(const char* k, bool want) const {
    const json* v = get(k);
    return v != nullptr && v->is_boolean() && v->get<bool>() == want;
  }
  // Compares the whole string, case included, and an absent or non-string member fails.
  bool eq(const char* k, std::initializer_list<std::string_view> allowed) const {
    const json* v = get(k);
    if (v == nullptr || !v->is_string()) return false;
    const auto& s = v->get_ref<const std::string&>();
    return std::any_of(allowed.begin(), allowed.end(), [&](std::string_view a) { return s == a; });
  }
  bool test(const char* k, bool (*f)(const json&)) const { return all({k}, f); }
  // Together with tests that require n different names, this shuts out other members:
  // runtime.status names three members and counts three, so a fourth one fails.
  bool count(std::size_t n) const { return o.size() == n; }
  // Limits which names may appear but requires none of them, so an empty object passes. The rows
  // pair it with tests for the members they need.
  bool only(std::initializer_list<std::string_view> keys) const {
    for (auto it = o.begin(); it != o.end(); ++it)
      if (std::find(keys.begin(), keys.end(), std::string_view(it.key())) == keys.end()) return false;
    return true;
  }
  // Goes by presence alone: a forbidden member fails the row even when its value is null or empty.
  bool none_of(std::initializer_list<const char*> keys) const {
    return std::none_of(keys.begin(), keys.end(), [&](const char* k) { return has(k); });
  }
  // The member, or its alternative name when it is absent.
  const json* either(const char* k, const char* alt) const { return has(k) ? get(k) : get(alt); }
  // An empty array passes, since there is no element to fail the test.
  bool array_of(const char* k, const std::function<bool(const json&)>& each) const {
    const json* v = get(k);
    return v != nullptr && v->is_array() && std::all_of(v->begin(), v->end(), each);
  }
};

bool strings_in(const json& v, std::initializer_list<const char*> keys) { return Obj{v}.str(keys); }

// Compares paths as written, without resolving links. The file must lie directly in the captures
// directory of the state directory, so a subdirectory fails, as does ".PNG" in capitals. When the
// state directory cannot be determined, no path passes.
bool screen_capture_path(const json& v) {
  if (!v.is_string()) return false;
  const std::filesystem::path p(v.get_ref<const std::string&>());
  if (!v.get_ref<const std::string&>().starts_with('/') || p.extension() != ".png") return false;
  const auto data = state_dir();
  return data.has_value() && p.parent_path() == *data / "captures";
}

bool browser_elements(const json& v) {
  if (!v.is_array()) return false;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const json& e = v[i];
    // trim_output_to_cap puts its marker at the end of the array it shortens, so a marker string
    // is accepted in the last place only; anywhere else it fails as a non-object.
    if (i + 1 == v.size() && is_array_marker(e)) continue;
    if (!e.is_object() || !e.contains("ref") || !is_u32_ref(e["ref"]) || !strings_in(e, {"tag", "name"})) return false;
  }
  return true;
}

using ShapeCheck = std::function<bool(const Obj&)>;

// Maps a tool name to the test of its output. The transparent comparator lets a string_view be
// looked up without building a string. The map is allocated once and never deleted, so it remains
// usable while other static objects are destroyed at exit.
const std::map<std::string, ShapeCheck, std::less<>>& shape_table() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, ShapeCheck, std::less<>>;
    // Stores a copy of the check under each name. emplace keeps an existing entry, so a second row
    // for the same name would have no effect: change the row that is there.
    auto add = [&](std::initializer_list<const char*> names, ShapeCheck check) {
      for (const char* n : names) t->emplace(n, check);
    };
    add({"runtime.status"}, [](const Obj& o) {
      return o.count(3) && o.all({"appVersion", "os", "architecture"},
                                 [](const json& v) { return v.is_string() && v.get_ref<const std::string&>().size() <= 128; });
    });
    add({"runtime.selfcheck"}, [](const Obj& o) {
      return o.count(7) && o.eq("status", {"ok", "warn", "fail"}) && o.test("appVersion", is_nonempty_string) &&
             o.uint({"ok", "warn", "fail"}) && o.arr("checks") && o.test("summary", is_nonempty_string);
    });
    add({"runtime.restart"},
        [](const Obj& o) { return o.count(2) && o.is("restarted", true) && o.test("reasonDigest", is_hex_digest); });
    // The seven names tested are the seven counted, so nothing else may travel along. The device
    // identifier must have 16 to 200 bytes, and the row fails when the global halt is reported as
    // released.
    add({"security.rotateDeviceIdentity"}, [](const Obj& o) {
      const json* id = o.get("transactionId");
      const json* dev = o.get("newDeviceId");
      return o.count(7) && id != nullptr && id->is_string() && parses_as_uuid(id->get_ref<const std::string&>()) &&
             o.test("oldDeviceSha256", is_hex_digest) && o.test("newDeviceSha256", is_hex_digest) && dev != nullptr &&
             dev->is_string() && dev->get_ref<const std::string&>().size() >= 16 &&
             dev->get_ref<const std::string&>().size() <= 200 && o.eq("phase", {"committed"}) &&
             o.is("reonboardingRequired", true) && o.is("globalHaltReleased", false);
    });
    add({"time.now"}, [](const Obj& o) {
      return o.str({"iso_utc", "iso_local", "timezone", "day_of_week", "local_date"}) &&
             o.uint({"local_hour", "local_minute", "epoch_seconds"});
    });
    add({"channels.catalog", "channels.list"}, [](const Obj& o) { return o.arr("channels"); });
    // The channel's identity and connection are the state's; the secret and the note are texts
    // only when there is something to say.
    add({"channels.connect", "channels.enableTeams"}, [](const Obj& o) {
      const json* state = o.get("state");
      // Absent and null count as the same thing here; a number or an object fails.
      const auto text_or_null = [&o](const char* k) {
        const json* v = o.get(k);
        return v == nullptr || v->is_null() || v->is_string();
      };
      return state != nullptr && state->is_object() && Obj{*state}.str({"channelId"}) &&
             Obj{*state}.boolean({"connected"}) && text_or_null("oneTimeSecret") && text_or_null("note");
    });
    add({"channels.pair"}, [](const Obj& o) {
      return o.test("pairingCode", is_nonempty_string) && o.str({"instruction"}) && o.uint({"expiresInSecs"});
    });
    add({"channels.send"},
        [](const Obj& o) { return o.is("delivered", true) && o.str({"channelId"}) && o.uint({"chars"}); });
    add({"channels.adapter.save"}, [](const Obj& o) { return o.is("saved", true) && o.str({"channelId"}); });
    add({"channels.adapter.remove"}, [](const Obj& o) { return o.boolean({"removed"}) && o.str({"channelId"}); });
    add({"telegram.status"}, [](const Obj& o) {
      // Both spellings of the name are accepted, and the first wins when both are present. The
      // pairing code flag must exist in one of them, while the bot name may be missing or null.
      const json* awaiting = o.either("awaitingPairingCode", "awaiting_pairing_code");
      const json* bot = o.either("botUsername", "bot_username");
      return o.boolean({"enabled", "paired"}) && awaiting != nullptr && awaiting->is_boolean() &&
             (bot == nullptr || bot->is_null() || bot->is_string());
    });
    // The chat identifier may be negative, hence is_i64, while the number of characters must lie
    // between 1 and 4000. is_positive runs before the unsigned read, so a negative count is
    // refused before it could be converted.
    add({"telegram.notify"}, [](const Obj& o) {
      const json* chat = o.either("chatId", "chat_id");
      const json* chars = o.get("chars");
      return o.count(3) && o.is("delivered", true) && chat != nullptr && is_i64(*chat) && chars != nullptr &&
             chars->is_number_integer() && is_positive(*chars) && chars->get<std::uint64_t>() <= 4000;
    });
    add({"librarian.search"}, [](const Obj& o) { return o.boolean({"indexed"}) && o.arr("hits"); });
    add({"librarian.index"}, [](const Obj& o) {
      return o.str({"root", "db_path"}) &&
             o.uint({"files_seen", "files_indexed", "files_skipped_unchanged", "files_skipped_too_large",
                     "files_skipped_unindexable", "files_evicted", "bytes_indexed", "elapsed_ms"});
    });
    add({"librarian.embed"}, [](const Obj& o) {
      return o.count(8) &&
             o.uint({"files_considered", "files_embedded", "files_skipped_cached", "files_skipped_no_content",
                     "files_skipped_too_large", "files_failed", "elapsed_ms"}) &&
             o.str({"model"});
    });
    add({"attachments.read"}, [](const Obj& o) {
      return o.str({"path", "content"}) && o.uint({"bytes"}) && o.boolean({"truncated"});
    });
    add({"web.fetch"}, [](const Obj& o) { return o.str({"url", "content"}) && o.uint({"status", "content_chars"}); });
    add({"mail.list"}, [](const Obj& o) { return o.arr("messages"); });
    add({"calendar.list"}, [](const Obj& o) { return o.arr("events"); });
    add({"mail.draft"}, [](const Obj& o) {
      return o.count(4) && o.str({"provider", "note"}) && o.eq("kind", {"draft_new"}) && o.boolean({"success"});
    });
    add({"mail.send"}, [](const Obj& o) {
      return o.count(4) && o.str({"provider", "note"}) && o.test("kind", is_nonempty_string) && o.boolean({"success"});
    });
    add({"calendar.create"}, [](const Obj& o) {
      return o.count(3) && o.str({"provider", "note"}) && o.test("eventUid", is_nonempty_string);
    });
    add({"jobs.status"}, [](const Obj& o) {
      const bool job = o.has("job"), jobs = o.has("jobs");
      // Equal flags mean both members or neither, and both cases fail: an answer holds either one
      // job or a list.
      if (job == jobs) return false;
      return job ? o.test("job", is_job_record) : o.array_of("jobs", is_job_record);
    });
    add({"jobs.create", "jobs.cancel"}, [](const Obj& o) { return o.count(1) && o.test("job", is_job_record); });
    add({"screen.capture"},
        [](const Obj& o) { return o.count(2) && o.pos({"bytes"}) && o.test("path", screen_capture_path); });
    // An entry may say that it has credentials through hasAuth, but a member named auth fails the
    // row whatever it holds.
    add({"mcp.servers"}, [](const Obj& o) {
      return o.count(2) && o.test("configPath", is_nonblank_string) && o.array_of("servers", [](const json& s) {
               return s.is_object() && strings_in(s, {"name", "transport", "url"}) && s.contains("hasAuth") &&
                      s["hasAuth"].is_boolean() && !s.contains("auth");
             });
    });
    add({"mcp.tools"}, [](const Obj& o) {
      return o.count(2) && o.str({"server"}) &&
             o.array_of("tools", [](const json& s) { return s.is_object() && strings_in(s, {"name"}); });
    });
    // Four members are tested and five are counted, so exactly one more must be present; its name
    // and type are left open.
    add({"mcp.call"}, [](const Obj& o) {
      return o.count(5) && o.str({"server", "tool"}) && o.boolean({"isError"}) && o.uint({"requestId"});
    });
    add({"mcp.add"},
        [](const Obj& o) { return o.is("added", true) && o.str({"name", "url"}) && o.boolean({"hasAuth"}); });
    add({"mcp.remove"}, [](const Obj& o) { return o.boolean({"removed"}) && o.str({"name"}); });
    add({"memory.read"}, [](const Obj& o) {
      return o.str({"name", "content"}) && o.boolean({"exists", "truncated"}) && o.uint({"chars"});
    });
    add({"memory.append"}, [](const Obj& o) {
      return o.str({"name"}) && o.pos({"appendedChars"}) && o.test("path", is_nonempty_string);
    });
    add({"skills.list", "tools.authored.list"}, [](const Obj& o) { return o.arr("artifacts"); });
    add({"skills.save", "tools.authored.save", "agents.save"},
        [](const Obj& o) { return o.str({"kind", "name", "path"}) && o.uint({"bytes"}); });
    add({"skills.remove"}, [](const Obj& o) { return o.boolean({"removed"}); });
    // Tests only for a string of 64 bytes. The rows below capture it by copy, because they live on
    // in the table after this local variable is gone.
    auto sha64 = [](const json& v) { return v.is_string() && v.get_ref<const std::string&>().size() == 64; };
    add({"tools.authored.review"},
        [=](const Obj& o) { return o.str({"tool", "source", "status"}) && o.all({"contentSha256"}, sha64); });
    add({"tools.authored.run"},
        [=](const Obj& o) { return o.str({"tool", "stdout", "stderr"}) && o.all({"contentSha256"}, sha64); });
    add({"tools.authored.approve"},
        [=](const Obj& o) { return o.boolean({"approved"}) && o.str({"tool"}) && o.all({"contentSha256"}, sha64); });
    add({"agents.list"}, [](const Obj& o) {
      return o.array_of("agents", [](const json& a) { return a.is_object() && strings_in(a, {"name", "path", "headline"}); });
    });
    add({"agents.run"}, [](const Obj& o) { return o.str({"agent", "response"}); });
    add({"toolchains.list"}, [](const Obj& o) {
      return o.array_of("toolchains",
                        [](const json& a) { return a.is_object() && strings_in(a, {"name", "path", "source"}); });
    });
    add({"files.read"}, [](const Obj& o) {
      return o.str({"path", "content"}) && o.uint({"totalLines"}) && o.boolean({"truncated"});
    });
    add({"files.list"}, [](const Obj& o) { return o.str({"path"}) && o.arr("entries") && o.boolean({"truncated"}); });
    add({"files.search"}, [](const Obj& o) { return o.arr("matches") && o.uint({"count"}) && o.boolean({"truncated"}); });
    add({"files.write"}, [](const Obj& o) {
      return o.str({"path"}) && o.uint({"bytes"}) && o.boolean({"created"}) &&
             o.test("rollbackReference", is_rollback_reference);
    });
    add({"files.edit"}, [](const Obj& o) {
      return o.str({"path"}) && o.pos({"replacements"}) && o.test("rollbackReference", is_rollback_reference);
    });
    add({"files.copy"}, [](const Obj& o) {
      return o.str({"from", "to"}) && o.uint({"bytes"}) && o.test("assetId", is_local_file_asset_id);
    });
    add({"files.move"}, [](const Obj& o) { return o.str({"from", "to"}); });
    add({"files.mkdir"}, [](const Obj& o) { return o.str({"path"}) && o.boolean({"created"}); });
    add({"files.trash"},
        [](const Obj& o) { return o.str({"originalPath", "trashPath"}) && o.is("recoverable", true); });
    add({"files.delete", "files.deletePermanent"}, [](const Obj& o) { return o.str({"path"}) && o.uint({"entriesRemoved"}); });
    add({"documents.read"}, [](const Obj& o) {
      return o.test("assetId", is_local_file_asset_id) && o.str({"path", "content"}) &&
             o.uint({"paragraphs", "bytes", "contentStartChars", "contentEndChars", "totalChars"}) &&
             o.boolean({"truncated"});
    });
    add({"documents.write"}, [](const Obj& o) {
      return o.test("assetId", is_local_file_asset_id) && o.str({"outputPath"}) && o.pos({"paragraphs"}) &&
             o.uint({"bytes"}) && o.test("rollbackReference", is_rollback_reference);
    });
    add({"documents.append"}, [](const Obj& o) {
      return o.test("assetId", is_local_file_asset_id) && o.test("sourceAssetId", is_local_file_asset_id) &&
             o.str({"path"}) && o.pos({"paragraphsAdded", "paragraphs"}) && o.uint({"bytes"}) &&
             o.eq("listRendering", {"text", "native"}) && o.test("rollbackReference", is_rollback_reference);
    });
    add({"documents.replace"}, [](const Obj& o) {
      return o.test("assetId", is_local_file_asset_id) && o.test("sourceAssetId", is_local_file_asset_id) &&
             o.str({"sourcePath", "outputPath"}) && o.pos({"replacements"}) && o.uint({"bytes"}) &&
             o.test("rollbackReference", is_rollback_reference);
    });
    add({"shell.run"}, [](const Obj& o) {
      if (!o.only({"command", "args", "cwd", "stdout", "stderr", "exitCode", "timedOut", "halted", "approvalPending",
                   "truncated", "shellLine", "durationMs", "stdoutBytes", "stderrBytes", "stdoutPath", "stderrPath"}))
        return false;
      if (!(o.str({"command", "cwd", "stdout", "stderr"}) && o.arr("args") &&
            o.boolean({"timedOut", "halted", "approvalPending", "truncated"}) &&
            o.uint({"durationMs", "stdoutBytes", "stderrBytes"})))
        return false;
      // A truncated result must name a file for at least one of the two streams. Without
      // truncation neither path is needed. exitCode and shellLine are permitted above but not
      // required.
      return !o.is("truncated", true) || o.str({"stdoutPath"}) || o.str({"stderrPath"});
    });
    add({"git.status"}, [](const Obj& o) {
      return o.eq("actionClass", {"read"}) && o.str({"repoPath"}) && o.arr("entries") && o.object("output");
    });
    add({"git.diff"}, [](const Obj& o) {
      return o.eq("actionClass", {"read"}) && o.str({"repoPath"}) && o.arr("paths") && o.object("output");
    });
    add({"git.init"}, [](const Obj& o) {
      // The five counted members are actionClass, repoPath, branch, gitDir and output, and the
      // three names must not be empty.
      return o.count(5) && o.eq("actionClass", {"write"}) && o.all({"repoPath", "branch", "gitDir"}, is_nonempty_string) &&
             o.object("output");
    });
    add({"git.commit"},
        [](const Obj& o) { return o.eq("actionClass", {"write"}) && o.str({"branch", "commit"}) && o.object("output"); });
    // A push reported with any visibility other than private does not match.
    add({"git.push"}, [](const Obj& o) {
      return o.eq("actionClass", {"write"}) && o.str({"branch", "commit"}) && o.eq("visibility", {"private"}) &&
             o.object("output");
    });
    add({"git.rewrite"}, [](const Obj& o) {
      return o.eq("actionClass", {"write"}) && o.str({"repoPath", "operation"}) && o.object("output");
    });
    // The secret-bearing names are refused at the top level whatever their values; what was stored
    // is reported only by the has... flags.
    add({"vault.save"}, [](const Obj& o) {
      return o.none_of({"password", "totpSecretBase32", "notes", "secret"}) && o.str({"name"}) &&
             o.is("secretStoredEncrypted", true) && o.boolean({"hasPassword", "hasTotp", "hasNotes"});
    });
    add({"vault.list"}, [](const Obj& o) {
      return o.is("decrypted", false) && o.array_of("entries", [](const json& e) {
               return e.is_object() && strings_in(e, {"name"}) && Obj{e}.none_of({"password", "totpSecretBase32", "notes"});
             });
    });
    // The names password, totp and notes may appear only inside `retrieved`, and there only as
    // booleans saying what was found. The same secret names refused for vault.save are refused at
    // the top level here.
    add({"vault.get"}, [](const Obj& o) {
      return o.none_of({"password", "totpSecretBase32", "notes", "secret"}) && o.is("consented", true) &&
             o.is("secretDisplayed", false) && o.is("secretHeldHostSideOnly", true) &&
             o.test("retrieved", [](const json& r) { return r.is_object() && Obj{r}.boolean({"password", "totp", "notes"}); }) &&
             o.str({"name"});
    });
    add({"vault.lock"}, [](const Obj& o) { return o.is("locked", true) && o.boolean({"wasUnlocked"}); });
    add({"image.create", "image.edit", "image.remix"}, [](const Obj& o) {
      const json* id = o.get("assetId");
      return id != nullptr && id->is_string() && id->get_ref<const std::string&>().starts_with("local-file:sha256:") &&
             o.str({"path"}) && o.eq("operation", {"create", "edit", "remix"}) && o.pos({"bytes"});
    });
    add({"browser.open"}, [](const Obj& o) {
      const json* url = o.get("url");
      if (!o.count(2) || !o.is("opened", true) || url == nullptr || !url->is_string()) return false;
      std::string head = url->get_ref<const std::string&>().substr(0, 8);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      return head.starts_with("http://") || head.starts_with("https://");
    });
    // Four members are required by the tests, so the only possible fifth one is safety.
    // browser.extract works the same way with five required members and a sixth.
    add({"browser.navigate", "browser.snapshot"}, [](const Obj& o) {
      return (o.count(4) || o.count(5)) && o.only({"url", "title", "elements", "elementCount", "safety"}) &&
             o.str({"url", "title"}) && o.uint({"elementCount"}) && o.test("elements", browser_elements);
    });
    add({"browser.extract"}, [](const Obj& o) {
      return (o.count(5) || o.count(6)) && o.only({"url", "title", "text", "chars", "truncated", "safety"}) &&
             o.str({"url", "title", "text"}) && o.uint({"chars"}) && o.boolean({"truncated"});
    });
    add({"browser.click"}, [](const Obj& o) {
      return o.count(3) && o.is("clicked", true) && o.test("ref", is_u32_ref) && o.str({"tag"});
    });
    add({"browser.fill"}, [](const Obj& o) {
      return o.count(4) && o.is("filled", true) && o.test("ref", is_u32_ref) && o.str({"tag"}) && o.uint({"chars"});
    });
    add({"browser.submit", "browser.fillSensitive"},
        [](const Obj& o) { return o.is("committed", true) && o.uint({"ref"}) && o.str({"tag", "effect"}); });
    add({"browser.closePage"}, [](const Obj& o) { return o.count(1) && o.boolean({"closed"}); });
    add({"cursor.position", "cursor.move", "cursor.moveRelative"},
        [](const Obj& o) { return o.count(2) && o.all({"x", "y"}, is_finite); });
    add({"cursor.drag"},
        [](const Obj& o) { return o.count(3) && o.is("dragged", true) && o.all({"x", "y"}, is_finite); });
    add({"cursor.click"}, [](const Obj& o) { return o.count(1) && o.is("clicked", true); });
    add({"cursor.scroll"}, [](const Obj& o) {
      // The scroll amounts are signed, so negative ones pass; fractions do not.
      return o.count(3) && o.is("scrolled", true) && o.all({"horizontal", "vertical"}, is_i64);
    });
    add({"keyboard.type"}, [](const Obj& o) { return o.count(1) && o.pos({"typedChars"}); });
    add({"keyboard.press"},
        [](const Obj& o) { return o.count(2) && o.is("pressed", true) && o.test("key", is_nonempty_string); });
    add({"apps.list"}, [](const Obj& o) {
      return o.count(2) && o.array_of("apps", is_nonblank_string) && o.uint({"count"});
    });
    // The hash and the canonical path may be left out, but each is tested when it is present. No
    // other member is permitted.
    add({"apps.launch"}, [](const Obj& o) {
      return o.only({"app", "sha256", "launched", "canonicalPath"}) && o.is("launched", true) &&
             o.test("app", is_nonblank_string) && (!o.has("canonicalPath") || o.test("canonicalPath", is_nonempty_string)) &&
             (!o.has("sha256") || o.test("sha256", is_hex_digest));
    });
    return t;
  }();
  return *table;
}

// The fields are filled by position, so their order here must follow that of files::RollbackScope.
files::RollbackScope file_scope(const RollbackScopeIds& ids) { return {ids.tenant_id, ids.device_id, ids.turn_id}; }

// Puts the file rollback functions behind the RollbackRestorer interface, so that
// roll_back_output_effect does not depend on them directly. The contract and the lock are wrapped
// in objects that the caller owns, and TRY hands any error of the file functions straight back.
class FileRollbackStore final : public RollbackRestorer {
  struct OpenedContract final : Contract {
    explicit OpenedContract(files::RollbackContract c) : contract(std::move(c)) {}
    files::RollbackContract contract;
  };
  // Keeps the mutation guard alive for as long as the caller holds this object.
  struct HeldLock final : MutationLock {
    explicit HeldLock(files::RollbackMutationGuard g) : guard(std::move(g)) {}
    files::RollbackMutationGuard guard;
  };

 public:
  Result<std::unique_ptr<Contract>> open_reference(std::string_view reference,
                                                   const RollbackScopeIds& scope) const override {
    auto contract = TRY(files::open_rollback_reference(reference, file_scope(scope)));
    return std::make_unique<OpenedContract>(std::move(contract));
  }
  Result<std::unique_ptr<MutationLock>> lock_mutations() const override {
    auto guard = TRY(files::lock_rollback_mutations());
    return std::make_unique<HeldLock>(std::move(guard));
  }
  Status restore(const Contract& contract, const RollbackScopeIds& scope) const override {
    // The cast is unchecked: the contract must come from open_reference of this same class. A
    // contract made by another RollbackRestorer would be undefined behaviour.
    TRY(files::restore_rollback_contract(static_cast<const OpenedContract&>(contract).contract, file_scope(scope)));
    return {};
  }
};

}  // namespace

// The store has no fields, so one shared instance serves every caller, each passing its own scope.
const RollbackRestorer& file_rollback_store() {
  static const FileRollbackStore store;
  return store;
}

// The line feed sets the marker apart from the kept text. The number counts characters, not bytes:
// 1200 reads as "1200 more characters".
std::string text_truncation_marker(std::uint64_t removed_chars) {
  return "\n" + std::string(kTruncationPrefix) + std::to_string(removed_chars) +
         " more characters. Re-read a window with offset and limit, or narrow the request.]";
}

// The number must directly follow the prefix, because marker_count reads it back when the same
// array is shortened again.
std::string array_truncation_marker(std::uint64_t removed_entries) {
  return std::string(kTruncationPrefix) + std::to_string(removed_entries) + " more entries omitted. Narrow the request.]";
}

// Looks at the phase and the halt flag alone, not at the whole shape row, so a rotation whose
// output differs elsewhere is still recognised.
bool rotation_committed_with_halt_held(std::string_view tool_name, const nlohmann::json& output) {
  if (tool_name != "security.rotateDeviceIdentity" || !output.is_object()) return false;
  const Obj o{output};
  return o.eq("phase", {"committed"}) && o.is("globalHaltReleased", false);
}

// Chains references: the previous digest, or null for the first, goes into the next one, so the
// result depends on every reference and on their order. The reference itself enters only as a
// keyed digest. The label keeps this kind of binding apart from the staging kind.
Result<std::string> rollback_reference_binding_digest(BrokerKey key, const std::optional<std::string>& previous,
                                                      std::string_view reference) {
  json binding = json::array({previous ? json(*previous) : json(nullptr), "rollback_reference",
                              tools::keyed_digest(key, reference)});
  return tools::keyed_digest(key, orrivel::json::dump_compact(binding));
}

// The same chain as for rollback references, with its own label and the number of changes added,
// so the same reference with a different count gives a different digest.
Result<std::string> staging_reference_binding_digest(BrokerKey key, const std::optional<std::string>& previous,
                                                     std::string_view reference, std::uint64_t change_count) {
  json binding = json::array({previous ? json(*previous) : json(nullptr), "staging_reference",
                              tools::keyed_digest(key, reference), change_count});
  return tools::keyed_digest(key, orrivel::json::dump_compact(binding));
}

std::size_t output_json_size(const nlohmann::json& value) { return orrivel::json::dump_compact(value).size(); }

// Keeps a running `size` and corrects it by the difference of each change, which avoids
// serialising the whole output after every cut. Each correction must therefore match the real
// change exactly. The result may still exceed the cap when nothing more can be cut.
nlohmann::json trim_output_to_cap(nlohmann::json output) {
  std::size_t size = output_json_size(output);
  if (size <= kOutputEnvelopeCap) return output;

  // Text phase. A cut string carries the marker and never qualifies again, and cutting one string
  // changes no other, so the pass-by-pass choice of the longest is the order of one stable sort.
  std::vector<TextCandidate> texts;
  // The pointers collected here are used only until the array phase begins, which removes elements
  // and may destroy the strings they point to.
  collect_trimmable_texts(output, texts);
  // Strings of equal length keep the order in which the tree was walked, so the same output is
  // always cut in the same way.
  std::stable_sort(texts.begin(), texts.end(), [](const TextCandidate& a, const TextCandidate& b) { return a.bytes > b.bytes; });
  for (const TextCandidate& candidate : texts) {
    if (size <= kOutputEnvelopeCap) break;
    auto& s = candidate.node->get_ref<std::string&>();
    const std::size_t chars = char_count(s);
    const std::size_t excess = size - kOutputEnvelopeCap;
    // `excess` is in bytes and `chars` in characters; a character takes at least one byte, so
    // dropping that many is enough, and the extra allowance makes room for the marker. The
    // comparison prevents unsigned underflow. With 5000 characters and 1200 for excess and
    // allowance together, 3800 stay, unless the minimum below is higher, and the marker reports
    // 1200.
    std::size_t keep = chars > excess + kCutTextExtraChars ? chars - (excess + kCutTextExtraChars) : 0;
    keep = std::max(keep, kCutTextMinChars);
    // Happens only when the minimum is at least the length of the string. There is nothing to cut,
    // and the text phase ends here.
    if (keep >= chars) break;
    // Must be measured before `s` is overwritten, and in JSON form, because escapes make the
    // removed part longer than its raw bytes.
    const std::size_t old_size = string_json_size(s);
    std::string cut = s.substr(0, char_prefix_bytes(s, keep)) + text_truncation_marker(chars - keep);
    const std::size_t new_size = string_json_size(cut);
    s = std::move(cut);
    size = size - old_size + new_size;
  }

  // Array phase: each pass measures only the candidate's elements.
  for (int pass = 0; pass < kArrayPassLimit && size > kOutputEnvelopeCap; ++pass) {
    // Chosen afresh in each pass, since shortening one array can leave another as the largest.
    json* candidate = nullptr;
    find_largest_array(output, candidate);
    // An array with a single element is left alone, so this phase never empties one.
    if (candidate == nullptr || candidate->size() < 2) break;
    auto& elements = candidate->get_ref<json::array_t&>();
    // sums[i] is the serialised size of the first i elements, so the array's size before and after
    // the cut both come from one measurement.
    std::vector<std::size_t> sums(elements.size() + 1, 0);
    for (std::size_t i = 0; i < elements.size(); ++i) sums[i + 1] = sums[i] + output_json_size(elements[i]);
    // Taken while an earlier marker is still in the array, because `size` includes that marker
    // too.
    const std::size_t before = array_size(sums, elements.size());

    std::uint64_t previous = 0;
    // The old marker is removed and its count carried over, so the array ends with one marker for
    // the total: 40 omitted before and 10 now give 50.
    if (is_array_marker(elements.back())) {
      previous = marker_count(elements.back().get_ref<const std::string&>());
      elements.pop_back();
    }
    // At least 1, since the array had two or more elements and at most one marker was taken off;
    // the division below relies on it.
    const std::size_t n = elements.size();
    const std::size_t width = std::max<std::size_t>(array_size(sums, n) / n, 1);
    // Removes as many average elements as cover the excess, plus a tenth of the array and one
    // more. With 1000 bytes too many, a width of 50 and 200 elements, that is 20 + 20 + 1 = 41. At
    // least one element stays. With n = 1 nothing is removed and the marker returns unchanged, so
    // the pass limit is what ends such a loop.
    const std::size_t removed = std::min((size - kOutputEnvelopeCap) / width + n / 10 + 1, n - 1);
    elements.resize(n - removed);
    // The earlier count comes from text in the output and may be huge, so the sum stops at the
    // largest value and does not wrap.
    const std::uint64_t total = previous > UINT64_MAX - removed ? UINT64_MAX : previous + removed;
    elements.emplace_back(array_truncation_marker(total));
    // The kept elements, then one comma and the new marker. The comma is always there because at
    // least one element was kept.
    const std::size_t after = array_size(sums, n - removed) + 1 + string_json_size(elements.back().get_ref<const std::string&>());
    size = size - before + after;
  }
  return output;
}

// Three results: an error when the output is not an object or is too large, true when the shape
// matches, false when it differs but may be delivered.
Result<bool> check_output_envelope(const tools::ToolDefinition& definition, std::string_view tenant_id,
                                   const nlohmann::json& output) {
  const std::string tool(definition.name);
  if (!output.is_object()) return fail(host_check_failure("output_envelope", tool + " produced a non-object output"));
  // The serialiser writes every value (non-UTF-8 bytes as U+FFFD, non-finite numbers as null), so
  // measuring cannot fail here.
  if (output_json_size(output) > kOutputEnvelopeCap)
    return fail("output_too_large", "local tool output exceeds " + std::to_string(kOutputEnvelopeCap) +
                                        " bytes and could not be trimmed. Narrow the request: read a window with "
                                        "offset and limit, list a deeper path, or filter the query.");
  if (output_shape_matches(tool, output)) return true;

  // Only the names of the members go into the event, not their values.
  json keys = json::array();
  for (auto it = output.begin(); it != output.end(); ++it) keys.push_back(it.key());
  AuditEvent event;
  event.kind = "agent.tool.output_shape_drift";
  event.severity = "warn";
  event.summary = tool + " returned an output whose shape the validator did not expect; delivered anyway";
  event.surface = "broker";
  event.tenantId = std::string(tenant_id);
  event.details = {{"toolName", tool}, {"keys", std::move(keys)}};
  (void)audit_log_append(std::move(event));
  // A failed audit write is ignored, so the answer is the same whether or not the event was
  // stored.
  return false;
}

bool output_shape_matches(std::string_view tool_name, const nlohmann::json& output) {
  if (!output.is_object()) return false;
  const auto& table = shape_table();
  auto it = table.find(tool_name);
  // A tool without a row does not match, so its outputs are audited as drift. A new tool needs a
  // row in shape_table.
  return it != table.end() && it->second(Obj{output});
}

// Does nothing and succeeds when the output carries no rollback reference or one that is not a
// string. The first error ends the work, so restore runs only with an opened contract and the lock
// in hand.
Status roll_back_output_effect(const nlohmann::json& output, const std::optional<RollbackScopeIds>& scope,
                               const RollbackRestorer& store) {
  if (!output.is_object()) return {};
  auto it = output.find("rollbackReference");
  if (it == output.end() || !it->is_string()) return {};
  // The scope is demanded only once a reference has been found, so outputs without one need none.
  if (!scope) return fail("rollback_scope_unavailable", "rollback-bearing output had no host-derived execution scope");
  const auto contract = TRY(store.open_reference(it->get_ref<const std::string&>(), *scope));
  // The name matters: the lock must live until restore has returned, and a temporary would be gone
  // after this statement.
  const auto lock = TRY(store.lock_mutations());
  return store.restore(*contract, *scope);
}

// The limit covers the kept text without the ellipsis, so a cut result has limit + 1 characters:
// "abcdef" with 4 gives "abcd…". A text of exactly `limit` characters is returned whole.
std::string cut_to_characters(std::string_view text, std::size_t limit) {
  if (char_count(text) <= limit) return std::string(text);
  return std::string(text.substr(0, char_prefix_bytes(text, limit))) + "\u2026";
}

// Falls back to a fixed phrase when the arguments are not an object or the member is missing or
// not a string. An empty string is a string and is shown as it is.
std::string path_argument_display(const nlohmann::json& arguments, std::string_view name) {
  if (arguments.is_object()) {
    auto it = arguments.find(name);
    if (it != arguments.end() && it->is_string()) return cut_to_characters(it->get_ref<const std::string&>(), kPathDisplayChars);
  }
  return cut_to_characters("an unnamed path", kPathDisplayChars);
}

}  // namespace orrivel::local_tool_broker
