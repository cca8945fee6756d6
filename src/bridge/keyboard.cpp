/*
 * Turns text and key names into key press and release events for Linux uinput, assuming a US
 * layout. Typing sends each character through char_to_key and char_key_events to get one batch per
 * character. Pressing a key looks up its name first and falls back to the character tables for a
 * single character. Both paths consult the surface policy guard before anything else and hand its
 * result to cursor::write_guarded with the events. The two tool functions verify the host pin and
 * the argument length, then run these paths through cursor::run_desktop_work and build the JSON
 * reply.
 */
#include "bridge/keyboard.h"

#include <array>
#include <utility>
#include <vector>

#include "bridge/cursor.h"
#include "bridge/text.h"

namespace orrivel::keyboard {
namespace {

using nlohmann::json;

struct CharKey {
  char c;
  std::uint16_t code;
};

// Characters typed without shift. Line feed and tab are here too, with the codes kKeyNames gives
// "enter" (28) and "tab" (15), so multi-line text can be typed.
constexpr CharKey kUnshifted[] = {
    {'1', 2},  {'2', 3},  {'3', 4},  {'4', 5},   {'5', 6},  {'6', 7},  {'7', 8},  {'8', 9},  {'9', 10}, {'0', 11},
    {'-', 12}, {'=', 13}, {'q', 16}, {'w', 17},  {'e', 18}, {'r', 19}, {'t', 20}, {'y', 21}, {'u', 22}, {'i', 23},
    {'o', 24}, {'p', 25}, {'[', 26}, {']', 27},  {'a', 30}, {'s', 31}, {'d', 32}, {'f', 33}, {'g', 34}, {'h', 35},
    {'j', 36}, {'k', 37}, {'l', 38}, {';', 39},  {'\'', 40}, {'`', 41}, {'\\', 43}, {'z', 44}, {'x', 45}, {'c', 46},
    {'v', 47}, {'b', 48}, {'n', 49}, {'m', 50},  {',', 51}, {'.', 52}, {'/', 53}, {' ', 57}, {'\n', 28}, {'\t', 15},
};

// Symbols that need shift, each with the code of the unshifted character on the same key: '!' and
// '1' are both 2. Capital letters are left out because char_to_key derives them.
constexpr CharKey kShifted[] = {
    {'!', 2},  {'@', 3},  {'#', 4},  {'$', 5},  {'%', 6},  {'^', 7},  {'&', 8},  {'*', 9},  {'(', 10}, {')', 11},
    {'_', 12}, {'+', 13}, {'{', 26}, {'}', 27}, {':', 39}, {'"', 40}, {'~', 41}, {'|', 43}, {'<', 51}, {'>', 52},
    {'?', 53},
};

struct KeyName {
  std::string_view name;
  std::uint16_t code;
};

// Names must be in lower case, since parse_key_name lowers its input before comparing. Aliases
// simply repeat a code: "cmd", "super" and "meta" are all 125.
constexpr KeyName kKeyNames[] = {
    {"esc", 1},        {"escape", 1},     {"backspace", 14}, {"tab", 15},        {"enter", 28},     {"return", 28},
    {"ctrl", 29},      {"control", 29},   {"leftctrl", 29},  {"shift", 42},      {"leftshift", 42}, {"rightshift", 54},
    {"alt", 56},       {"option", 56},    {"leftalt", 56},   {"space", 57},      {"capslock", 58},  {"f1", 59},
    {"f2", 60},        {"f3", 61},        {"f4", 62},        {"f5", 63},         {"f6", 64},        {"f7", 65},
    {"f8", 66},        {"f9", 67},        {"f10", 68},       {"f11", 87},        {"f12", 88},       {"home", 102},
    {"up", 103},       {"pageup", 104},   {"left", 105},     {"right", 106},     {"end", 107},      {"down", 108},
    {"pagedown", 109}, {"insert", 110},   {"delete", 111},   {"meta", 125},      {"cmd", 125},      {"command", 125},
    {"super", 125},    {"leftmeta", 125}, {"rightmeta", 126},
};

// Neither helper adds a sync report, so whoever builds a batch must end it with kSynReport.
uinput::InputEvent press(std::uint16_t code) { return {uinput::kEvKey, code, 1}; }
uinput::InputEvent release(std::uint16_t code) { return {uinput::kEvKey, code, 0}; }

// The text's characters, in order; JSON strings are valid UTF-8, and anything else decodes as
// U+FFFD, which no key types.
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  // The loop has no step of its own; decode_next moves pos past the character it read.
  for (std::size_t pos = 0; pos < text.size();) out.push_back(text::decode_next(text, pos));
  return out;
}

}  // namespace

std::optional<KeyStroke> char_to_key(char32_t c) {
  if (c >= 0x80) return std::nullopt;
  for (const CharKey& k : kUnshifted)
    if (static_cast<char32_t>(k.c) == c) return KeyStroke{k.code, false};
  for (const CharKey& k : kShifted)
    if (static_cast<char32_t>(k.c) == c) return KeyStroke{k.code, true};
  // A capital is looked up as its small letter and marked as shifted: 'A' becomes 'a', giving code
  // 30 with shift. The inner call cannot recurse again, as its argument is a small letter.
  if (c >= 'A' && c <= 'Z')
    if (auto lower = char_to_key(c - 'A' + 'a')) return KeyStroke{lower->code, true};
  return std::nullopt;
}

std::optional<uinput::Batch> char_key_events(char32_t c) {
  const auto key = char_to_key(c);
  if (!key) return std::nullopt;
  if (!key->shift) return uinput::Batch{press(key->code), release(key->code), uinput::kSynReport};
  // Shift goes down before the key and comes up after it, so it covers this character only and the
  // next batch starts with shift released.
  return uinput::Batch{press(kLeftShift), press(key->code), release(key->code), release(kLeftShift),
                       uinput::kSynReport};
}

std::optional<std::uint16_t> parse_key_name(std::string_view name) {
  const std::string lowered = text::ascii_lower(text::trim(name));
  for (const KeyName& k : kKeyNames)
    if (k.name == lowered) return k.code;
  return std::nullopt;
}

ErrorRecord unsupported_character_error(char32_t c) {
  return {"unsupported_character",
          "Cannot type " + text::escape_debug_char(c) +
              " on Linux: synthetic keyboard input is sent as physical key positions, and this character is not on "
              "the US layout the mapping assumes. Paste it instead, or ask the user to type it."};
}

Result<std::size_t> keyboard_type(std::string_view text, const ExpectedSurface* expected) {
  const auto guarded = TRY(desktop_surface_policy::guard_keyboard_input(expected));
  std::vector<uinput::Batch> batches;
  for (char32_t c : characters(text)) {
    auto batch = char_key_events(c);
    // Batches are collected first and written only after the loop, so one unsupported character,
    // even the last, refuses the whole text with nothing typed.
    if (!batch) return std::unexpected(unsupported_character_error(c));
    batches.push_back(std::move(*batch));
  }
  TRY(cursor::write_guarded(guarded, batches));
  return batches.size();
}

Status keyboard_press(std::string_view key, const std::optional<Modifiers>& modifiers, const ExpectedSurface* expected) {
  const auto guarded = TRY(desktop_surface_policy::guard_keyboard_input(expected));
  std::optional<std::uint16_t> code = parse_key_name(key);
  if (!code) {
    // Names such as "c" are not in kKeyNames and are resolved here, giving 46. Length is counted
    // in decoded characters, not bytes.
    const auto chars = characters(key);
    if (chars.size() == 1)
      if (auto stroke = char_to_key(chars[0])) code = stroke->code;
  }
  // Reached by a longer name missing from the table, such as "f13", or by a single character with
  // no key.
  if (!code) return std::unexpected(uinput::uinput_error("unknown key " + text::escape_debug(key)));
  std::vector<std::uint16_t> held;
  if (modifiers) {
    if (modifiers->control) held.push_back(kLeftCtrl);
    if (modifiers->shift) held.push_back(kLeftShift);
    if (modifiers->option) held.push_back(kLeftAlt);
    if (modifiers->command) held.push_back(kLeftMeta);
  }
  uinput::Batch batch;
  for (std::uint16_t m : held) batch.push_back(press(m));
  batch.push_back(press(*code));
  batch.push_back(release(*code));
  // Modifiers are released in reverse order, so they enclose the key: control and shift with "c"
  // gives control down, shift down, 46 down, 46 up, shift up, control up.
  for (auto it = held.rbegin(); it != held.rend(); ++it) batch.push_back(release(*it));
  batch.push_back(uinput::kSynReport);
  return cursor::write_guarded(guarded, std::span<const uinput::Batch>(&batch, 1));
}

Result<json> keyboard_type_tool(const local_tool_host::HostPin& pin, std::string_view text,
                                const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  const std::size_t count = text::scalar_count(text);
  // Counts Unicode scalars, not bytes. The message spells out the limit, so it must change along
  // with kMaxTextChars.
  if (count < 1 || count > kMaxTextChars) return std::unexpected(invalid_args_error("text must be 1..=4000 characters"));
  std::string owned(text);
  // The closure holds its own copy of the text but only the pointer expected, whose target must
  // stay alive until the work has run.
  return cursor::run_desktop_work("keyboard.type", "keyboard-", [owned, expected]() -> Result<json> {
    return json{{"typedChars", TRY(keyboard_type(owned, expected))}};
  });
}

Result<json> keyboard_press_tool(const local_tool_host::HostPin& pin, std::string_view key,
                                 const std::optional<Modifiers>& modifiers, const ExpectedSurface* expected) {
  TRY(local_tool_host::verify_host_pin(pin));
  // Emptiness is judged after trimming but length before it, so a lone space is refused here and
  // has to be requested as "space".
  if (text::trim(key).empty() || text::scalar_count(key) > kMaxKeyChars)
    return std::unexpected(invalid_args_error("key must be 1..=32 characters"));
  std::string owned(key);
  return cursor::run_desktop_work("keyboard.press", "keyboard-", [owned, modifiers, expected]() -> Result<json> {
    TRY(keyboard_press(owned, modifiers, expected));
    // The reply repeats the key as the caller wrote it, not the trimmed, lower-case form used for
    // the lookup.
    return json{{"key", owned}, {"pressed", true}};
  });
}

}  // namespace orrivel::keyboard
