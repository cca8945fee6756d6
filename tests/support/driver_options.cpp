#include "support/driver_options.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

#include "bridge/browser_proxy.h"
#include "bridge/desktop_surface_policy.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "bridge/process.h"
#include "bridge/uinput.h"
#include "bridge/uinput_calls.h"
#include "support/temp_home.h"

namespace orrivel::testing {
namespace {

// The whole text must be digits that fit 64 bits: "12" gives 12, while "12ms", "-1" and
// 18446744073709551616 are refused. from_chars stops at the first character it cannot use, so the
// end pointer is compared too.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t n = 0;
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, n);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return n;
}

// An errno by its name ("EIO"), as strerrorname_np spells it.
std::optional<int> errno_named(std::string_view name) {
  // Starts at 1 because glibc names 0 "0", which is no error. A second spelling of one number,
  // such as EWOULDBLOCK for EAGAIN, is not found.
  for (int e = 1; e < 4096; ++e)
    if (const char* known = strerrorname_np(e); known && name == known) return e;
  return std::nullopt;
}

// "3:EIO" gives call 3 failing with EIO. Calls count from 1, so 0 is refused, and "3:" fails
// because no errno has an empty name.
std::optional<UinputFailure> uinput_failure(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto call = whole_number(text.substr(0, colon));
  auto err = errno_named(text.substr(colon + 1));
  if (!call || *call == 0 || !err) return std::nullopt;
  return UinputFailure{*call, *err};
}

// Without a colon the substr up to npos is the whole text, so "4" means call 4 and no waiters;
// "4:2" asks for two. "4:" is refused, since the empty part is not a number.
std::optional<UinputHalt> uinput_halt(std::string_view text) {
  const auto colon = text.find(':');
  auto call = whole_number(text.substr(0, colon));
  auto waiters = colon == std::string_view::npos ? std::optional<std::uint64_t>(0) : whole_number(text.substr(colon + 1));
  if (!call || *call == 0 || !waiters) return std::nullopt;
  return UinputHalt{*call, static_cast<std::size_t>(*waiters)};
}

// Only the first colon divides, so the path may hold more of them: "2:/tmp/a:b" is call 2 and the
// file /tmp/a:b.
std::optional<UinputPause> uinput_pause(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon + 1 == text.size()) return std::nullopt;
  auto call = whole_number(text.substr(0, colon));
  if (!call || *call == 0) return std::nullopt;
  return UinputPause{*call, std::filesystem::path(std::string(text.substr(colon + 1)))};
}

void pause_at_call(const UinputPause& pause, std::uint64_t number) {
  if (number != pause.call) return;
  // The file must exist before the loop looks for it, or the wait would end at once. If nobody
  // removes it in time, the operation simply goes on.
  write_file(pause.file, "");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(pause.file) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Engages the halt as the person's STOP ALL would, once the operations the test queued wait.
void halt_at_call(const UinputHalt& halt, std::uint64_t number) {
  if (number != halt.call) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (uinput::device_waiters() < halt.waiters && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Reached after the deadline too: too few waiters delay the halt but do not cancel it.
  engage_halt(HaltCause::stop_all);
}

// One bad item refuses the whole list, but an empty list passes and gives no addresses.
Result<std::vector<IpAddress>> address_list(const nlohmann::json& list, const std::string& name) {
  if (!list.is_array()) return fail("invalid_net", "the answer of " + name + " is not a list of addresses");
  std::vector<IpAddress> out;
  for (const auto& item : list) {
    auto ip = item.is_string() ? IpAddress::parse(item.get<std::string>()) : std::nullopt;
    if (!ip) return fail("invalid_net", "the answer of " + name + " holds something that is not an address");
    out.push_back(*ip);
  }
  return out;
}

}  // namespace

// Written by hand apart from the parser: a new option must be added here too, for dispatch in both
// its forms.
std::string driver_usage(Driver driver) {
  if (driver == Driver::invoke)
    return "usage: invoke [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO] [--uinput-halt-after N[:WAITERS]] [--uinput-pause-after N:FILE] "
           "[--pdftotext PROGRAM] [--seats-dir DIR] [--loginctl PROGRAM] NAME "
           "['JSON arguments']\n";
  return "usage: dispatch [--halt-after MS] [--approve] [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO] "
         "[--uinput-halt-after N[:WAITERS]] [--uinput-pause-after N:FILE] [--proxy-head-limit MS] [--pdftotext PROGRAM] "
         "[--seats-dir DIR] [--loginctl PROGRAM] TOOL 'ARGS-JSON' | -\n"
         "       dispatch --session [--net FILE] [--uinput-log FILE] [--uinput-fail N:ERRNO] "
         "[--uinput-halt-after N[:WAITERS]] [--uinput-pause-after N:FILE] [--proxy-head-limit MS] [--pdftotext PROGRAM] "
         "[--seats-dir DIR] [--loginctl PROGRAM] < CALLS\n";
}

std::expected<DriverOptions, std::string> parse_driver_options(Driver driver, int argc, char** argv) {
  DriverOptions o;
  const bool dispatch = driver == Driver::dispatch;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (!word.starts_with("--")) break;
    // Moves i on, so the loop does not read the value again as an option. The next word is taken
    // whatever it looks like, even one that starts with two dashes.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string_view(argv[++i]);
    };
    // Asked before the value is read, so a repeated option is reported as such even when its value
    // is missing.
    auto once = [&](bool already) -> std::expected<void, std::string> {
      if (already) return std::unexpected(std::string(word) + " given twice");
      return {};
    };
    // The options that name a file, a folder or a program.
    struct PathOption {
      std::string_view name;
      std::optional<std::filesystem::path>* into;
      const char* what;
    };
    const PathOption paths[] = {{"--net", &o.net, "a file"},
                                {"--uinput-log", &o.uinput_log, "a file"},
                                {"--pdftotext", &o.pdftotext, "a program"},
                                {"--seats-dir", &o.seats_dir, "a folder"},
                                {"--loginctl", &o.loginctl, "a program"}};
    // A word outside the table falls through to the branches below. Those that test for dispatch
    // are skipped for invoke, which then ends at the unknown option message.
    if (const auto* path = std::ranges::find(paths, word, &PathOption::name); path != std::end(paths)) {
      TRY(once(path->into->has_value()));
      auto named = value();
      if (!named || named->empty()) return std::unexpected(std::string(word) + " takes " + path->what);
      *path->into = std::filesystem::path(*named);
    } else if (dispatch && word == "--halt-after") {
      TRY(once(o.halt_after_ms.has_value()));
      // A missing word and a bad number both end as an empty optional and share one message. Zero
      // is allowed here, unlike for the proxy limit below.
      auto ms = value().and_then(whole_number);
      if (!ms) return std::unexpected("--halt-after takes a whole number of milliseconds");
      o.halt_after_ms = *ms;
    } else if (dispatch && word == "--approve") {
      TRY(once(o.approve));
      o.approve = true;
    } else if (dispatch && word == "--session") {
      TRY(once(o.session));
      o.session = true;
    } else if (dispatch && word == "--proxy-head-limit") {
      TRY(once(o.proxy_head_limit_ms.has_value()));
      auto ms = value().and_then(whole_number);
      if (!ms || *ms == 0) return std::unexpected("--proxy-head-limit takes a positive number of milliseconds");
      o.proxy_head_limit_ms = *ms;
    } else if (word == "--uinput-fail") {
      TRY(once(o.uinput_fail.has_value()));
      auto failure = value().and_then(uinput_failure);
      if (!failure) return std::unexpected("--uinput-fail takes N:ERRNO, N from 1 and ERRNO a name such as EIO");
      o.uinput_fail = *failure;
    } else if (word == "--uinput-halt-after") {
      TRY(once(o.uinput_halt.has_value()));
      auto halt = value().and_then(uinput_halt);
      if (!halt) return std::unexpected("--uinput-halt-after takes N or N:WAITERS, N from 1");
      o.uinput_halt = *halt;
    } else if (word == "--uinput-pause-after") {
      TRY(once(o.uinput_pause.has_value()));
      auto pause = value().and_then(uinput_pause);
      if (!pause) return std::unexpected("--uinput-pause-after takes N:FILE, N from 1");
      o.uinput_pause = *pause;
    } else {
      return std::unexpected("unknown option " + std::string(word));
    }
  }
  // From the first plain word on, everything is an operand: in dispatch TOOL '{}' --approve the
  // last word is a third operand, and the count below refuses it. A lone "-" also ends the
  // options.
  for (; i < argc; ++i) o.operands.emplace_back(argv[i]);
  if (dispatch && o.session) {
    if (o.halt_after_ms || o.approve) return std::unexpected("--session goes with neither --halt-after nor --approve");
    if (!o.operands.empty()) return std::unexpected("--session reads its calls from standard input");
  } else if (dispatch) {
    if (o.operands.size() != 2) return std::unexpected("a tool and its arguments are needed");
  } else if (o.operands.empty() || o.operands.size() > 2) {
    return std::unexpected("a command name and at most one JSON text are needed");
  }
  return o;
}

Result<TestNetwork> load_test_network(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  if (text.empty()) return fail("invalid_net", "cannot read " + file.string());
  auto spec = TRY(json::parse_strict(text));
  // The order matters: each key is known to be present before it is indexed, as operator[] on a
  // non-const JSON object would insert a missing one.
  if (!spec.is_object() || !spec.contains("hosts") || !spec["hosts"].is_object() || !spec.contains("ca") ||
      !spec["ca"].is_string())
    return fail("invalid_net", "the network file needs {\"hosts\": {...}, \"ca\": PEM path}");
  TestNetwork network;
  for (const auto& [name, answer] : spec["hosts"].items()) {
    auto& lists = network.hosts[name];
    if (answer.is_object()) {
      // Exactly one key is allowed, so a stray one is refused, and the outer list may not be
      // empty: each name accepted here has at least one look-up list.
      if (answer.size() != 1 || !answer.contains("answers") || !answer["answers"].is_array() ||
          answer["answers"].empty())
        return fail("invalid_net", "the answers of " + name + " must be {\"answers\": [list, ...]}");
      for (const auto& list : answer["answers"]) lists.push_back(TRY(address_list(list, name)));
    } else {
      lists.push_back(TRY(address_list(answer, name)));
    }
  }
  network.ca_pem = read_file(spec["ca"].get<std::string>());
  if (network.ca_pem.empty()) return fail("invalid_net", "cannot read the CA file " + spec["ca"].get<std::string>());
  return network;
}

Status apply_test_seams(const DriverOptions& options) {
  // Loaded before the setters below run: a bad network file returns here with no seam set.
  if (options.net) set_test_network(TRY(load_test_network(*options.net)));
  if (options.uinput_log || options.uinput_fail || options.uinput_halt || options.uinput_pause) {
    uinput::TestSeam seam;
    seam.log = options.uinput_log;
    if (options.uinput_fail) {
      seam.fail_call = options.uinput_fail->call;
      seam.fail_errno = options.uinput_fail->err;
    }
    if (options.uinput_halt || options.uinput_pause)
      seam.after_call = [halt = options.uinput_halt, pause = options.uinput_pause](std::uint64_t number) {
        // When both name the same call, the pause goes first: the halt comes only after the test
        // has removed the file or the pause has run out.
        if (pause) pause_at_call(*pause, number);
        if (halt) halt_at_call(*halt, number);
      };
    uinput::set_test_seam(std::move(seam));
  }
  if (options.proxy_head_limit_ms)
    browser_proxy::set_proxy_first_head_limit(
        std::chrono::milliseconds(static_cast<std::int64_t>(*options.proxy_head_limit_ms)));
  if (options.pdftotext) librarian::set_pdftotext_programs_for_testing({options.pdftotext->string()});
  if (options.seats_dir) desktop_surface_policy::set_seats_dir_for_testing(*options.seats_dir);
  if (options.loginctl) process::set_trusted_program_for_testing("loginctl", *options.loginctl);
  return {};
}

}  // namespace orrivel::testing
