// Which word of an interpreter's command line names the script it runs: the one reading of its
// options that both the registration of a loopback server and each later check use.
//
// Each table follows how that interpreter itself reads its options. A misread table is a way
// around the pin: an option whose value we take for the script lets another program run under the
// registered script's name, and a letter we do not know the length of hides the word that follows.
// So wherever a table cannot say what runs, the answer is no script, which a pinned check refuses.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/mcp/internal.h"

namespace orrivel::mcp {
namespace {
namespace script_options {

// What an option does to the search for the script.
enum class Takes : std::uint8_t {
  nothing,
  // A value: the rest of its word, else the next word.
  value,
  // A value that is the rest of its word, perhaps empty; never the next word.
  rest_of_word,
  // Digits in its word; after ":" the rest of the word.
  digits,
  // Its value (the rest of its word, else the next word) is the script itself.
  script,
  // Code from the command line or standard input, code loaded before any script, or a script
  // found by a search the pin cannot follow: no file of ours names what runs.
  no_script,
};

struct Letter {
  char letter;
  Takes takes;
};

struct LongOption {
  std::string_view name;  // without the leading "--"; a whole word for the word-read interpreters
  Takes takes;
};

enum class Reading : std::uint8_t {
  // A word of short options holds several, each letter in turn; a letter not in the table is one
  // the interpreter refuses, or one whose length is unknown: no script.
  letters,
  // Each option is a word of its own; a word not in the table takes nothing.
  words,
};

enum class LongMatch : std::uint8_t {
  // "--name" or "--name=value"; a name not in the table takes nothing.
  exact,
  // php's reading: "--name" exactly, but "--prefix=value" names the first option of the table
  // (in php's order) that begins with the prefix, and its value starts after as many bytes as that
  // option's name has: a word exactly that long takes the next word as its value.
  php_prefix,
};

struct Interpreter {
  Reading reading;
  std::span<const Letter> letters{};
  std::span<const LongOption> long_options{};
  LongMatch long_match = LongMatch::exact;
  // The subcommand word before the script ("deno run x.ts", "bun run x.ts").
  bool skips_run = false;
  // "deno eval CODE".
  bool eval_subcommand = false;
  // php reads its program from standard input when "--" ends its options.
  bool double_dash_reads_stdin = false;
};

using enum Takes;

constexpr Letter kPythonLetters[] = {
    {'b', nothing}, {'B', nothing}, {'d', nothing}, {'E', nothing}, {'h', nothing}, {'i', nothing},
    {'I', nothing}, {'O', nothing}, {'P', nothing}, {'q', nothing}, {'R', nothing}, {'s', nothing},
    {'S', nothing}, {'u', nothing}, {'v', nothing}, {'V', nothing}, {'x', nothing}, {'?', nothing},
    {'W', value},   {'X', value},   {'c', no_script}, {'m', no_script},
};
constexpr LongOption kPythonLong[] = {{"check-hash-based-pycs", value}};

constexpr LongOption kNodeWords[] = {
    {"-e", no_script},       {"--eval", no_script},    {"-p", no_script},         {"--print", no_script},
    {"-pe", no_script},      {"-r", no_script},        {"--require", no_script},  {"--import", no_script},
    {"--loader", no_script}, {"--experimental-loader", no_script},
    {"--env-file", value},   {"-C", value},            {"--conditions", value},
};
constexpr LongOption kBunWords[] = {
    {"-e", no_script}, {"--eval", no_script}, {"-p", no_script}, {"--print", no_script},
};

constexpr Letter kRubyLetters[] = {
    {'a', nothing},      {'c', nothing}, {'d', nothing}, {'h', nothing},      {'l', nothing}, {'n', nothing},
    {'p', nothing},      {'s', nothing}, {'U', nothing}, {'v', nothing},      {'w', nothing}, {'y', nothing},
    {'0', digits},       {'W', digits},  {'C', value},   {'X', value},        {'E', value},   {'I', value},
    {'F', rest_of_word}, {'i', rest_of_word},            {'x', rest_of_word}, {'e', no_script},
    {'r', no_script},    {'S', no_script},
};

constexpr Letter kPerlLetters[] = {
    {'a', nothing},      {'c', nothing},      {'f', nothing},      {'g', nothing},      {'h', nothing},
    {'n', nothing},      {'p', nothing},      {'s', nothing},      {'t', nothing},      {'T', nothing},
    {'u', nothing},      {'U', nothing},      {'v', nothing},      {'w', nothing},      {'W', nothing},
    {'X', nothing},      {'0', digits},       {'l', digits},       {'I', value},        {'C', rest_of_word},
    {'D', rest_of_word}, {'F', rest_of_word}, {'i', rest_of_word}, {'V', rest_of_word}, {'x', rest_of_word},
    {'e', no_script},    {'E', no_script},    {'M', no_script},    {'m', no_script},    {'d', no_script},
    {'S', no_script},
};

constexpr Letter kPhpLetters[] = {
    {'a', nothing},   {'C', nothing},   {'e', nothing},   {'h', nothing},   {'i', nothing},   {'l', nothing},
    {'m', nothing},   {'n', nothing},   {'q', nothing},   {'H', nothing},   {'s', nothing},   {'w', nothing},
    {'?', nothing},   {'v', nothing},   {'c', value},     {'S', value},     {'t', value},     {'f', script},
    {'F', script},    {'r', no_script}, {'B', no_script}, {'R', no_script}, {'E', no_script}, {'d', no_script},
    {'z', no_script},
};
// In php's own order, which its prefix match depends on.
constexpr LongOption kPhpLong[] = {
    {"interactive", nothing},     {"process-begin", no_script}, {"no-chdir", nothing},
    {"php-ini", value},           {"define", no_script},        {"process-end", no_script},
    {"profile-info", nothing},    {"process-file", script},     {"file", script},
    {"help", nothing},            {"info", nothing},            {"syntax-check", nothing},
    {"modules", nothing},         {"no-php-ini", nothing},      {"no-header", nothing},
    {"process-code", no_script},  {"hide-args", nothing},       {"run", no_script},
    {"syntax-highlight", nothing}, {"syntax-highlighting", nothing}, {"server", value},
    {"docroot", value},           {"strip", nothing},           {"usage", nothing},
    {"version", nothing},         {"zend-extension", no_script}, {"rf", value},
    {"rfunction", value},         {"rc", value},                {"rclass", value},
    {"re", value},                {"rextension", value},        {"rz", value},
    {"rzendextension", value},    {"ri", value},                {"rextinfo", value},
    {"ini", nothing},
};

constexpr Interpreter kPython{.reading = Reading::letters, .letters = kPythonLetters, .long_options = kPythonLong};
constexpr Interpreter kNode{.reading = Reading::words, .long_options = kNodeWords};
constexpr Interpreter kBun{.reading = Reading::words, .long_options = kBunWords, .skips_run = true};
constexpr Interpreter kDeno{.reading = Reading::words, .skips_run = true, .eval_subcommand = true};
constexpr Interpreter kRuby{.reading = Reading::letters, .letters = kRubyLetters};
constexpr Interpreter kPerl{.reading = Reading::letters, .letters = kPerlLetters};
constexpr Interpreter kPhp{.reading = Reading::letters,
                           .letters = kPhpLetters,
                           .long_options = kPhpLong,
                           .long_match = LongMatch::php_prefix,
                           .double_dash_reads_stdin = true};

// "python3.11", "ruby3.1", "php8.2": the interpreter's name and a version; any "python…".
const Interpreter* interpreter_named(std::string_view name) {
  if (name.starts_with("python")) return &kPython;
  static constexpr std::pair<std::string_view, const Interpreter*> kNames[] = {
      {"nodejs", &kNode}, {"node", &kNode}, {"deno", &kDeno}, {"bun", &kBun},
      {"ruby", &kRuby},   {"perl", &kPerl}, {"php", &kPhp},
  };
  for (const auto& [base, interpreter] : kNames) {
    if (!name.starts_with(base)) continue;
    const std::string_view version = name.substr(base.size());
    if (version.find_first_not_of("0123456789.") == std::string_view::npos) return interpreter;
  }
  return nullptr;
}

// What one option word leaves for the scan.
struct Step {
  enum Kind : std::uint8_t { next_word, skip_a_word, stop, script_is_value, script_is_next_word } kind = next_word;
  std::string_view text{};  // the script, for script_is_value
};

// An option with `takes` whose attached text is `rest` (none when it has no attached part).
Step step_of(Takes takes, std::optional<std::string_view> rest) {
  switch (takes) {
    case nothing:
    case rest_of_word:
    case digits: return {};
    case value: return {rest ? Step::next_word : Step::skip_a_word};
    case script: return rest ? Step{Step::script_is_value, *rest} : Step{Step::script_is_next_word};
    case no_script: return {Step::stop};
  }
  return {Step::stop};
}

const LongOption* option_named(std::span<const LongOption> options, std::string_view name) {
  for (const LongOption& option : options)
    if (option.name == name) return &option;
  return nullptr;
}

// "-xyz": each letter in turn until one takes the rest of the word or more.
Step letters_step(const Interpreter& in, std::string_view word) {
  const bool php = in.long_match == LongMatch::php_prefix;
  for (std::size_t i = 1; i < word.size();) {
    const char c = word[i++];
    const Letter* letter = nullptr;
    for (const Letter& l : in.letters)
      if (l.letter == c) {
        letter = &l;
        break;
      }
    if (!letter) return {Step::stop};
    switch (letter->takes) {
      case nothing: continue;
      case digits:
        while (i < word.size() && word[i] >= '0' && word[i] <= '9') ++i;
        if (i < word.size() && word[i] == ':') return {};
        continue;
      default: break;
    }
    std::optional<std::string_view> rest;
    if (i < word.size()) {
      rest = word.substr(i);
      // php reads "-c=path" as "-c path".
      if (php && rest->starts_with('=')) rest->remove_prefix(1);
    }
    return step_of(letter->takes, rest);
  }
  return {};
}

// "--name", "--name=value", or for the word-read interpreters any whole option word.
Step long_step(const Interpreter& in, std::string_view word) {
  const std::size_t equals = word.find('=');
  const std::string_view name = word.substr(0, equals);
  if (in.long_match == LongMatch::exact) {
    const LongOption* option =
        option_named(in.long_options, in.reading == Reading::words ? name : name.substr(2));
    if (!option) return {};
    return step_of(option->takes,
                   equals == std::string_view::npos ? std::nullopt : std::optional(word.substr(equals + 1)));
  }
  const std::string_view prefix = name.substr(2);
  const LongOption* option = nullptr;
  if (equals == std::string_view::npos) {
    option = option_named(in.long_options, prefix);
  } else {
    for (const LongOption& o : in.long_options)
      if (o.name.starts_with(prefix)) {
        option = &o;
        break;
      }
  }
  // php refuses an option it does not know.
  if (!option) return {Step::stop};
  const std::size_t value_start = 2 + (equals == std::string_view::npos ? 0 : 1) + option->name.size();
  std::optional<std::string_view> rest;
  if (word.size() != value_start) rest = value_start < word.size() ? word.substr(value_start) : std::string_view();
  return step_of(option->takes, rest);
}

Step option_step(const Interpreter& in, std::string_view word) {
  if (in.reading == Reading::words || word.starts_with("--")) return long_step(in, word);
  return letters_step(in, word);
}

// A lone "-" is the program read from standard input.
std::optional<std::string> script_word(std::span<const std::string> arguments, std::size_t i) {
  if (i >= arguments.size() || arguments[i] == "-") return std::nullopt;
  return arguments[i];
}

}  // namespace script_options
}  // namespace

std::optional<std::string> listener_script_argument(std::string_view executable_name,
                                                    std::span<const std::string> arguments) {
  using namespace script_options;
  const Interpreter* in = interpreter_named(executable_name);
  if (!in) return std::nullopt;
  bool subcommand_passed = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& word = arguments[i];
    if (word == "-") return std::nullopt;
    if (word == "--") {
      if (in->double_dash_reads_stdin) return std::nullopt;
      return script_word(arguments, i + 1);
    }
    if (!word.starts_with('-')) {
      if (!subcommand_passed && in->skips_run && word == "run") {
        subcommand_passed = true;
        continue;
      }
      if (!subcommand_passed && in->eval_subcommand && word == "eval") return std::nullopt;
      return word;
    }
    const Step step = option_step(*in, word);
    switch (step.kind) {
      case Step::next_word: break;
      case Step::skip_a_word: ++i; break;
      case Step::stop: return std::nullopt;
      case Step::script_is_value:
        if (step.text.empty() || step.text == "-") return std::nullopt;
        return std::string(step.text);
      case Step::script_is_next_word: return script_word(arguments, i + 1);
    }
  }
  return std::nullopt;
}

}  // namespace orrivel::mcp
