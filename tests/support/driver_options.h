// The test options of the drivers (`dispatch` and `invoke`), one set parsed in one place: the
// halt and the approval of a dispatched call, the session of several calls, and the stand-ins for
// the network, the input device, the PDF text extractor, the seats folder and loginctl. Only the drivers read them; they reach the application through
// its test setters, never through its environment or files.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/endpoint_validation.h"
#include "bridge/error.h"

namespace orrivel::testing {

enum class Driver { dispatch, invoke };

struct UinputFailure {
  std::uint64_t call = 0;  // from 1
  int err = 0;
};

// Once the uinput stand-in has taken call `call`, the global halt is engaged, after waiting (up to
// 20 s) until at least `waiters` other operations wait for the device.
struct UinputHalt {
  std::uint64_t call = 0;  // from 1
  std::size_t waiters = 0;
};

// Once the uinput stand-in has taken call `call`, the driver creates `file` and waits (up to 20 s)
// until the test removes it: the test changes the desktop at a known point of an operation.
struct UinputPause {
  std::uint64_t call = 0;  // from 1
  std::filesystem::path file;
};

struct DriverOptions {
  std::optional<std::uint64_t> halt_after_ms;             // --halt-after MS (dispatch)
  bool approve = false;                                   // --approve (dispatch)
  bool session = false;                                   // --session (dispatch)
  std::optional<std::filesystem::path> net;               // --net FILE
  std::optional<std::filesystem::path> uinput_log;        // --uinput-log FILE
  std::optional<UinputFailure> uinput_fail;               // --uinput-fail N:ERRNO
  std::optional<UinputHalt> uinput_halt;                  // --uinput-halt-after N[:WAITERS]
  std::optional<UinputPause> uinput_pause;                // --uinput-pause-after N:FILE
  std::optional<std::uint64_t> proxy_head_limit_ms;       // --proxy-head-limit MS (dispatch)
  std::optional<std::filesystem::path> pdftotext;         // --pdftotext PROGRAM
  std::optional<std::filesystem::path> seats_dir;         // --seats-dir DIR
  std::optional<std::filesystem::path> loginctl;          // --loginctl PROGRAM
  std::vector<std::string> operands;                      // what follows the options
};

// The options in any order, each at most once, up to the first word that is not one; then the
// operands the driver takes (dispatch: TOOL ARGS, or none with --session, which goes with neither
// --halt-after nor --approve; invoke: NAME and at most one JSON text). The error is the reason
// for the usage message.
std::expected<DriverOptions, std::string> parse_driver_options(Driver driver, int argc, char** argv);

// The --net file: {"hosts": {name: answer}, "ca": PEM path}, an answer being a list of addresses
// (every look-up) or {"answers": [list, ...]} (one list per look-up, the last repeated).
Result<TestNetwork> load_test_network(const std::filesystem::path& file);

// Sets the application's test seams the options name: the test network, the uinput stand-in (with
// its failing call, its halt and its pause) and the browser proxy's first-head limit and the one program the librarian runs for a PDF's text,
// and for the desktop guard the seats folder that tells whether a seat manager runs (the
// product's own without it) and the program trusted as loginctl.
Status apply_test_seams(const DriverOptions& options);

// The usage lines of the driver, for stderr.
std::string driver_usage(Driver driver);

}  // namespace orrivel::testing
