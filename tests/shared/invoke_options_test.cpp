// The test options of `invoke` as the tests use them: the uinput stand-in with its log and its
// failing call, reached by a test command that makes the device's calls, and the usage errors.
#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

class InvokeOptions : public testing::TempHomeTest {
 protected:
  // Takes the arguments alone, since the program's path is put in front here. The variable is set
  // before the child starts, so that the child inherits it.
  testing::ProgramResult invoke(std::vector<std::string> argv) {
    argv.insert(argv.begin(), ORRIVEL_INVOKE_PATH);
    testing::ScopedEnv commands("ORRIVEL_INVOKE_TEST_COMMANDS", "1");
    return testing::run_program(argv, {}, std::chrono::seconds(30));
  }
  // Output that does not parse is reported with both streams and yields a null value, so the
  // caller's comparison fails too instead of an empty result being read.
  nlohmann::json steps(const testing::ProgramResult& r) {
    auto parsed = json::parse_strict(r.out);
    EXPECT_TRUE(parsed) << r.out << r.err;
    return parsed ? (*parsed)["steps"] : nlohmann::json();
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    const std::string text = testing::read_file(log);
    // Keeps each line up to its first tab. With "1 a\tx\n2 b\n" the first pass has the tab at 3
    // and nl at 5 and takes "1 a"; the second finds no tab, so min falls back to nl and takes "2
    // b". Text after the last line feed is dropped.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, std::min(text.find('\t', at), nl) - at));
    return out;
  }
  const std::string log = (home.path() / "uinput.log").string();
};

TEST_F(InvokeOptions, UinputLogWritesEachCallAndFailFailsTheNumberedOne) {
  auto logged = invoke({"--uinput-log", log, "test_uinput_calls"});
  EXPECT_EQ(logged.exit_code, 0);
  EXPECT_EQ(steps(logged), (nlohmann::json{"access ok", "open ok", "ioctl ok", "write ok"}));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "1 access /dev/uinput W_OK",
                             "2 open /dev/uinput",
                             "3 ioctl 0x40045564 1",  // UI_SET_EVBIT, EV_KEY
                             "4 write 00000000000000000000000000000000" "01001e0001000000",
                         }));

  // Both orders; the log begins afresh with each process.
  for (auto argv : {std::vector<std::string>{"--uinput-fail", "2:EIO", "--uinput-log", log, "test_uinput_calls"},
                    std::vector<std::string>{"--uinput-log", log, "--uinput-fail", "2:EIO", "test_uinput_calls"}}) {
    // Both runs share one log path, so exactly two lines also show that nothing was left from the
    // run before. The failed call is itself logged with its error, and the command stops there.
    auto failed = invoke(argv);
    EXPECT_EQ(steps(failed), (nlohmann::json{"access ok", "open failed: EIO"}));
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"1 access /dev/uinput W_OK", "2 open /dev/uinput -> EIO"}));
  }
  // The failing call works without a log as well; the count starts at 1, so 4 is the write.
  EXPECT_EQ(steps(invoke({"--uinput-fail", "4:ENOSPC", "test_uinput_calls"})),
            (nlohmann::json{"access ok", "open ok", "ioctl ok", "write failed: ENOSPC"}));

  // Without either option the real calls run, and no machine of the tests has the device.
  auto real = steps(invoke({"test_uinput_calls"}));
  // Stops the test before real[0] is read from an empty list; a single step means the command gave
  // up at its first call.
  ASSERT_EQ(real.size(), 1u);
  EXPECT_TRUE(real[0].get<std::string>().starts_with("access failed: ")) << real.dump();
}

TEST_F(InvokeOptions, TheNetworkAndUinputOptionsGoTogetherBeforeTheName) {
  const auto net = home.path() / "net.json";
  testing::write_file(home.path() / "ca.pem", "-----BEGIN CERTIFICATE-----\n");
  testing::write_file(net, nlohmann::json{{"hosts", nlohmann::json::object()}, {"ca", (home.path() / "ca.pem").string()}}.dump());
  // Call number 9 is never reached, so the option is accepted without disturbing the echo.
  for (auto argv : {std::vector<std::string>{"--net", net.string(), "--uinput-log", log, "--uinput-fail", "9:EIO",
                                             "test_echo", R"({"text":"hi"})"},
                    std::vector<std::string>{"--uinput-fail", "9:EIO", "--uinput-log", log, "--net", net.string(),
                                             "test_echo", R"({"text":"hi"})"}}) {
    auto r = invoke(argv);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"text\":\"hi\"}\n");
  }
  // Each of these must end with exit code 2 and nothing on stdout, so a caller never takes a usage
  // error for a result.
  const std::vector<std::vector<std::string>> usage = {
      {},
      {"--approve", "test_echo"},
      {"--session"},
      {"--halt-after", "5", "test_echo"},
      {"--net", net.string()},
      {"--net", (home.path() / "missing.json").string(), "test_echo", "{}"},
      {"--uinput-fail", "1:EIO", "--uinput-fail", "1:EIO", "test_echo"},
      {"test_echo", "{}", "extra"},
  };
  for (const auto& argv : usage) {
    auto r = invoke(argv);
    EXPECT_EQ(r.exit_code, 2) << (argv.empty() ? "(none)" : argv[0]);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace orrivel
