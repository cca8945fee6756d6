/*
 * Builds a shell script named secret-tool, puts its directory first on PATH and steers it through
 * files. The script looks for flag files named after the verb on each call, so fail, hang, hold
 * and release act on calls that start later without any link to the running process. It logs the
 * call first, then obeys hang, hold and fail in that order, and only then touches the entry.
 * Entries live under HOME, outside the directory the destructor removes, and the C++ side reaches
 * them by computing the same file name as the script.
 */
#include "support/fake_secret_tool.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

// The base path is pasted into shell source, so it must survive as one literal word. A single
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string secret_standin_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The attributes of one entry as one file name: the same transform as the script's loop.
std::string secret_standin_file_name(std::string_view service, std::string_view account) {
  // The script joins its arguments in the order given, so this name matches only a caller that
  // passes service before account. Service "a b" with account "x" gives service_a_b_account_x_,
  // and "a_b" would give the same file.
  std::string key = "service=" + std::string(service) + ";account=" + std::string(account) + ";";
  for (char& c : key) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    if (!keep) c = '_';
  }
  return key;
}

// Outside tools by absolute path: the test may fake others on PATH.
constexpr const char* kSecretStandinBody = R"SH(
verb="$1"; shift
[ "$verb" = store ] && shift
key=""
while [ $# -ge 2 ]; do key="$key$1=$2;"; shift 2; done
printf '%s %s\n' "$verb" "$key" >> "$base/calls.log"
[ -e "$base/hang/$verb" ] && /bin/sleep 3600
if [ -e "$base/hold/$verb" ]; then
  pattern=$(/bin/cat "$base/hold/$verb")
  ticks=$(/bin/cat "$base/hold-ticks/$verb")
  case "$key" in
    *"$pattern"*) i=0
                  while [ -e "$base/hold/$verb" ] && [ $i -lt "$ticks" ]; do /bin/sleep 0.05; i=$((i + 1)); done;;
  esac
fi
if [ -e "$base/fail/$verb" ]; then /bin/cat "$base/fail/$verb" >&2; exit 1; fi
store="$HOME/.secret-tool-standin"
# The file name byte by byte in the shell itself: the suite calls this thousands of times, and
# each outside program it started would cost a process.
name=""
rest="$key"
while [ -n "$rest" ]; do
  c="${rest%"${rest#?}"}"
  rest="${rest#?}"
  case "$c" in
    [A-Za-z0-9._-]) name="$name$c";;
    *) name="${name}_";;
  esac
done
f="$store/$name"
case "$verb" in
  store) [ -d "$store" ] || /bin/mkdir -p "$store" || exit 1
         /bin/cat > "$f.new.$$" && /bin/mv "$f.new.$$" "$f"; exit $?;;
  lookup) [ -e "$f" ] || exit 1; /bin/cat "$f"; exit 0;;
  clear) /bin/rm -f "$f"; exit 0;;
esac
echo "secret-tool stand-in: unknown verb $verb" >&2
exit 2
)SH";

}  // namespace

FakeSecretTool::FakeSecretTool() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orrivel-secret-XXXXXX").string();
  // mkdtemp writes the chosen name back into the buffer, so tmpl holds the real path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for the secret-tool stand-in");
  base_ = std::filesystem::canonical(tmpl);
  bin_dir_ = base_ / "bin";
  std::filesystem::create_directories(bin_dir_);
  std::filesystem::create_directories(base_ / "fail");
  std::filesystem::create_directories(base_ / "hang");
  std::filesystem::create_directories(base_ / "hold");
  std::filesystem::create_directories(base_ / "hold-ticks");
  const auto script = bin_dir_ / "secret-tool";
  write_file(script, "#!/bin/sh\nbase=" + secret_standin_quote(base_.string()) + kSecretStandinBody);
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // Left unset when there was no PATH, so that the destructor can tell that from an empty one.
  if (const char* old = std::getenv("PATH")) old_path_ = old;
  // No colon after the directory when the old value is empty: an empty PATH element means the
  // current directory.
  const std::string updated = bin_dir_.string() + (old_path_ && !old_path_->empty() ? ":" + *old_path_ : "");
  setenv("PATH", updated.c_str(), 1);
}

FakeSecretTool::~FakeSecretTool() {
  // Puts back the whole saved value, so objects that change PATH must be destroyed in reverse
  // order of creation.
  if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  else unsetenv("PATH");
  std::error_code ec;
  std::filesystem::remove_all(base_, ec);
}

// An empty text still makes the verb fail, silently, because the script tests that the file exists
// and not what it holds.
void FakeSecretTool::fail(std::string_view verb, std::optional<std::string> text) {
  const auto path = base_ / "fail" / std::string(verb);
  std::error_code ec;
  if (!text) std::filesystem::remove(path, ec);
  else replace_file(path, *text);
}

void FakeSecretTool::hang(std::string_view verb) { write_file(base_ / "hang" / std::string(verb), ""); }

// With the default of 2 s the script gets 40 ticks; 10 ms would divide to 0 and is raised to 1.
// The text is matched literally anywhere in the call's attributes, and an empty one matches every
// call.
void FakeSecretTool::hold(std::string_view verb, std::string_view attributes, std::chrono::milliseconds at_most) {
  // The script waits in steps of 50 ms.
  write_file(base_ / "hold-ticks" / std::string(verb), std::to_string(std::max<long long>(1, at_most.count() / 50)));
  // Written after the tick count: the script takes this file as the signal and then reads the
  // count, which must already be there.
  write_file(base_ / "hold" / std::string(verb), attributes);
}

void FakeSecretTool::release(std::string_view verb) {
  std::error_code ec;
  // A waiting script tests for this file before each tick, so it goes on after the sleep it is in.
  std::filesystem::remove(base_ / "hold" / std::string(verb), ec);
}

std::filesystem::path FakeSecretTool::entry_path(std::string_view service, std::string_view account) const {
  const char* home = std::getenv("HOME");
  if (!home) throw std::runtime_error("the secret-tool stand-in needs a HOME");
  return std::filesystem::path(home) / ".secret-tool-standin" / secret_standin_file_name(service, account);
}

std::optional<std::string> FakeSecretTool::entry(std::string_view service, std::string_view account) const {
  const auto path = entry_path(service, account);
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::nullopt;
  return read_file(path);
}

void FakeSecretTool::set_entry(std::string_view service, std::string_view account, std::string_view secret) const {
  replace_file(entry_path(service, account), secret);
}

std::vector<SecretToolCall> FakeSecretTool::calls() const {
  std::vector<SecretToolCall> out;
  std::istringstream lines(read_file(base_ / "calls.log"));
  for (std::string line; std::getline(lines, line);) {
    // Only the first space separates verb and attributes, so values with spaces stay whole:
    // "lookup service=a b;account=x;" splits after lookup.
    const auto space = line.find(' ');
    out.push_back({line.substr(0, space), space == std::string::npos ? std::string() : line.substr(space + 1)});
  }
  return out;
}

}  // namespace orrivel::testing
