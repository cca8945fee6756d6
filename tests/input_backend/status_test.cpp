// input_backend_status as the page meets it, through `invoke`: the exact JSON text for each way of
// asking, with the machine's own /dev/uinput (absent here) and with the stand-in device.
#include <algorithm>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::input_backend {
namespace {

// Runs the invoke program with LUMIVANE_INPUT_BACKEND set for this call, or unset for nullopt, and
// returns its stdout. Options go before the command name. A non-zero exit is recorded as a
// failure, but the output is still returned for the caller to compare.
std::string status_text(const std::optional<std::string>& requested, std::vector<std::string> options = {}) {
  testing::ScopedEnv env("LUMIVANE_INPUT_BACKEND", requested);
  std::vector<std::string> argv = {ORRIVEL_INVOKE_PATH};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("input_backend_status");
  auto r = testing::run_program(argv, {}, std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Builds the whole expected line, newline included. The reason is pasted in as raw JSON, so a
// plain word must bring its own quotes, as in R"("default")", while a fallback passes an object.
// rawInputClients follows the active backend, but availability is a separate argument: injection
// can be active while a virtual device is available.
std::string status(const std::string& active, const std::string& reason, bool available) {
  return R"({"active":")" + active + R"(","reason":)" + reason +
         R"(,"capabilities":{"applications":true,"globalHotkeys":true,"rawInputClients":)" +
         (active == "virtualHid" ? "true" : "false") +
         R"(,"secureDesktop":false},"virtualHidSupported":true,"virtualHidAvailable":)" +
         (available ? "true" : "false") + "}\n";
}

const std::string kNoDevice = R"({"fellBack":{"wanted":"virtualHid","because":"no virtual HID device is installed"}})";

struct Case {
  std::optional<std::string> value;
  std::string without_device;  // the answer when /dev/uinput is not writable
  std::string with_device;     // and when it is
};

// Blank counts as unset. Case, hyphens and underscores do not matter, so In-Jection is a request
// for injection. An unknown name is quoted back trimmed but with its case kept, and it falls back
// whether or not a device is there.
const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {std::nullopt, status("injection", R"("default")", false), status("injection", R"("default")", true)},
      {"   ", status("injection", R"("default")", false), status("injection", R"("default")", true)},
      {"Virtual_HID", status("injection", kNoDevice, false), status("virtualHid", R"("requested")", true)},
      {"virtual-hid", status("injection", kNoDevice, false), status("virtualHid", R"("requested")", true)},
      {"hid", status("injection", kNoDevice, false), status("virtualHid", R"("requested")", true)},
      {" SendInput ",
       status("injection",
              R"({"fellBack":{"wanted":"unknown","because":"LUMIVANE_INPUT_BACKEND=SendInput is not a known backend"}})",
              false),
       status("injection",
              R"({"fellBack":{"wanted":"unknown","because":"LUMIVANE_INPUT_BACKEND=SendInput is not a known backend"}})",
              true)},
      {"In-Jection", status("injection", R"("requested")", false), status("injection", R"("requested")", true)},
  };
  return all;
}

TEST(InputBackendStatus, WithoutAVirtualInputDevice) {
  // This test needs the device to be unusable, and on a machine where it is writable the fallback
  // rows could not hold.
  if (::access("/dev/uinput", W_OK) == 0) GTEST_SKIP() << "/dev/uinput is writable on this machine";
  testing::TempHome home;
  for (const auto& c : cases()) EXPECT_EQ(status_text(c.value), c.without_device) << c.value.value_or("(unset)");
}

TEST(InputBackendStatus, WithAWritableDeviceAskedOnceForTheStatusAndOnceForTheRequest) {
  testing::TempHome home;
  const auto log = home.path() / "uinput.log";
  const std::string access_line = "access /dev/uinput W_OK\n";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    EXPECT_EQ(status_text(c.value, {"--uinput-log", log.string()}), c.with_device);
    // Matches only when virtualHid is the active backend, since "reason" directly follows the
    // active value. Those rows check the device for the request and again for the status; the
    // others check it for the status alone.
    const bool asks_twice = c.with_device.find("virtualHid\",\"reason") != std::string::npos;
    // Each line ends with the thread and the time of the call, after a tab: left out here.
    std::string calls;
    const std::string text = testing::read_file(log);
    // Cuts each line at its first tab, or at the newline if it has none. min() is needed because
    // the search for a tab may run on into a later line.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      calls += text.substr(at, std::min(text.find('\t', at), nl) - at) + "\n";
    // The numbering starts at 1 in each row although the rows share one log path, so a run must
    // not add to the log of the run before.
    EXPECT_EQ(calls, asks_twice ? "1 " + access_line + "2 " + access_line : "1 " + access_line);
  }
  // Granted for the request, refused for the status a moment later.
  EXPECT_EQ(status_text("Virtual_HID", {"--uinput-fail", "2:EACCES"}), status("virtualHid", R"("requested")", false));
}

}  // namespace
}  // namespace orrivel::input_backend
