// The `dispatch` driver as the tool issues use it: one call per process against the test HOME,
// its answer on stdout, its records in the ledger, sequence numbers that continue across calls.
#include <algorithm>
#include <future>
#include <set>

#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"

namespace orrivel::dispatch_testing {
namespace {

struct Answer {
  int exit_code;
  nlohmann::json out;
};

Answer dispatch(std::vector<std::string> argv, std::string_view input = {}) {
  argv.insert(argv.begin(), ORRIVEL_DISPATCH_PATH);
  auto r = testing::run_program(argv, input, std::chrono::seconds(60));
  auto parsed = json::parse_strict(r.out);
  EXPECT_TRUE(parsed) << r.out << r.err;
  return {r.exit_code, parsed ? *parsed : nlohmann::json()};
}

std::filesystem::path ledger_file(const testing::TempHome& home) {
  return home.state_dir() / "local-tool-broker" / "v1" / "ledger.sqlite3";
}

// outcome and sequence of every record, in order.
std::vector<std::pair<std::string, std::uint64_t>> all_records(const std::filesystem::path& ledger) {
  std::vector<std::pair<std::string, std::uint64_t>> out;
  auto db = local_tool_ledger::open_ledger_connection(ledger);
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid");
  while (*stmt->step()) {
    auto r = *json::parse_strict(stmt->column_text(0));
    out.emplace_back(r["outcome"].get<std::string>(), r["sequence"].get<std::uint64_t>());
  }
  return out;
}

class DispatchDriver : public testing::TempHomeTest {
 protected:
  void SetUp() override { ORRIVEL_REQUIRE_SESSION_KEYRING(); }
};

TEST_F(DispatchDriver, AnswersRecordsAndSequenceNumbers) {
  auto unknown = dispatch({"files.unknown", "{}"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, (nlohmann::json{{"kind", "tool_not_found"}, {"message", "unknown local tool"}}));

  // Admitted, then failed by the file tool itself.
  std::filesystem::create_directory(home.path() / "notes.txt");
  auto read = dispatch({"files.read", "-"}, R"({"path":"~/notes.txt"})");
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_EQ(read.out["kind"], "is_a_directory");

  // Arguments that are not JSON are a usage error: nothing is dispatched.
  EXPECT_EQ(testing::run_program({ORRIVEL_DISPATCH_PATH, "files.read", "{\"path\":"}).exit_code, 2);
  EXPECT_EQ(all_records(ledger_file(home)),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"attempted", 1},
                                                                {"rejected", 1},
                                                                {"attempted", 2},
                                                                {"intent_persisted", 2},
                                                                {"failed", 2}}));
}

TEST_F(DispatchDriver, CallsAtOnceTakeDistinctNumbers) {
  ASSERT_EQ(dispatch({"files.unknown", "{}"}).exit_code, 1);  // identity and grant made once
  std::vector<std::future<Answer>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [] { return dispatch({"files.unknown", "{}"}); }));
  for (auto& c : calls) EXPECT_EQ(c.get().exit_code, 1);
  std::set<std::uint64_t> sequences;
  for (const auto& [outcome, sequence] : all_records(ledger_file(home)))
    if (outcome == "attempted") sequences.insert(sequence);
  EXPECT_EQ(sequences, (std::set<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(DispatchDriver, HaltAfterEngagesTheHaltInTheCallsProcess) {
  auto halted = dispatch({"--halt-after", "0", "files.read", R"({"path":"~/notes.txt"})"});
  EXPECT_EQ(halted.exit_code, 1);
  EXPECT_EQ(halted.out["kind"], "input_halted");
  EXPECT_EQ(all_records(ledger_file(home)),
            (std::vector<std::pair<std::string, std::uint64_t>>{{"attempted", 1}, {"rejected", 1}}));
  // The halt lived in that process only.
  auto next = dispatch({"files.read", R"({"path":"~/notes.txt"})"});
  EXPECT_EQ(next.out["kind"], "path_not_found");
}

// Every reference image is a path the tool reads, so each is held to the protected places as
// image.edit's input is; the output is looked at first.
TEST_F(DispatchDriver, ARemixWithAProtectedReferenceIsRefusedBeforeAdmission) {
  std::filesystem::create_directories(home.path() / ".ssh");
  std::filesystem::create_directories(home.path() / "pics");
  const nlohmann::json plain = {"~/pics/1.png", "~/pics/2.png", "~/pics/3.png"};
  const std::string refusal =
      "image.remix cannot access referencePaths through a generic tool (credential_store); use the dedicated "
      "credential or Lumivane-state capability";
  struct Case {
    nlohmann::json references;
    std::string output;
    std::string message;
  };
  auto with_key_at = [&](bool first) {
    nlohmann::json refs = plain;
    refs.insert(first ? refs.begin() : refs.end(), "~/.ssh/id_rsa");
    return refs;
  };
  const Case cases[] = {
      {with_key_at(true), "~/pics/out.png", refusal},
      {with_key_at(false), "~/pics/out.png", refusal},
      {with_key_at(true), "~/.ssh/out.png",
       "image.remix cannot access outputPath through a generic tool (credential_store); use the dedicated credential "
       "or Lumivane-state capability"},
  };
  std::vector<std::pair<std::string, std::uint64_t>> expected;
  std::uint64_t sequence = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.references.dump() + " -> " + c.output);
    const nlohmann::json args = {{"prompt", "mix"}, {"outputPath", c.output}, {"referencePaths", c.references}};
    auto answer = dispatch({"image.remix", args.dump()});
    EXPECT_EQ(answer.exit_code, 1);
    EXPECT_EQ(answer.out, (nlohmann::json{{"kind", "protected_path"}, {"message", c.message}}));
    expected.insert(expected.end(), {{"attempted", ++sequence}, {"rejected", sequence}});
  }
  EXPECT_EQ(all_records(ledger_file(home)), expected);
}

// Every test option alone, and all that go together in two orders: the call runs as without them.
TEST_F(DispatchDriver, TestOptionsInAnyOrder) {
  testing::write_file(home.path() / "notes.txt", "hello");
  const auto ca = home.path() / "ca.pem";
  testing::write_file(ca, testing::TestCa().cert_pem());
  const auto net = home.path() / "net.json";
  testing::write_file(net, nlohmann::json{{"hosts", {{"docs.example", {"192.0.2.10"}}}}, {"ca", ca.string()}}.dump());
  const auto log = (home.path() / "uinput.log").string();
  const std::vector<std::vector<std::string>> option_sets = {
      {"--halt-after", "60000"},
      {"--approve"},
      {"--net", net.string()},
      {"--uinput-log", log},
      {"--uinput-fail", "1:EIO"},
      {"--halt-after", "60000", "--approve", "--net", net.string(), "--uinput-log", log, "--uinput-fail", "2:EACCES"},
      {"--uinput-fail", "2:EACCES", "--uinput-log", log, "--net", net.string(), "--approve", "--halt-after", "60000"},
  };
  for (const auto& options : option_sets) {
    auto argv = options;
    argv.insert(argv.end(), {"files.read", R"({"path":"~/notes.txt"})"});
    auto read = dispatch(argv);
    EXPECT_EQ(read.exit_code, 0) << options[0] << " " << read.out.dump();
    EXPECT_EQ(read.out["content"], "hello\n") << read.out.dump();
  }
  // The seam's log is begun afresh by each process that names it, and a file read makes no call.
  EXPECT_EQ(testing::read_file(log), "");
}

TEST_F(DispatchDriver, UsageErrorsExitTwoAndDispatchNothing) {
  const std::string args = R"({"path":"~/notes.txt"})";
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"files.read"},
      {"files.read", args, "extra"},
      {"--bogus", "files.read", args},
      {"--halt-after", "soon", "files.read", args},
      {"--halt-after", "-1", "files.read", args},
      {"--approve", "--approve", "files.read", args},
      {"--net"},
      {"--net", (home.path() / "missing.json").string(), "files.read", args},
      {"--uinput-fail", "0:EIO", "files.read", args},
      {"--uinput-fail", "2:EWHATEVER", "files.read", args},
      {"--uinput-fail", "2", "files.read", args},
      {"--session", "--approve"},
      {"--session", "--halt-after", "10"},
      {"--session", "files.read", args},
  };
  for (const auto& c : cases) {
    auto argv = c;
    argv.insert(argv.begin(), ORRIVEL_DISPATCH_PATH);
    auto r = testing::run_program(argv, {}, std::chrono::seconds(60));
    EXPECT_EQ(r.exit_code, 2) << (c.empty() ? "(none)" : c[0]) << ": " << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("[dispatch] ")) << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(ledger_file(home)));
}

// One process, one outcome a line, in the two line forms; a refused call makes the exit status 1.
TEST_F(DispatchDriver, SessionRunsEachLineInOneProcess) {
  testing::write_file(home.path() / "notes.txt", "hello");
  testing::write_file(home.path() / "old.txt", "bye");
  const std::string calls =
      "files.read {\"path\":\"~/notes.txt\"}\n"
      "\n"
      "{\"tool\":\"files.unknown\",\"args\":{}}\n"
      "{\"tool\":\"files.deletePermanent\",\"args\":{\"path\":\"~/old.txt\"},\"approve\":true}\n";
  auto r = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"}, calls, std::chrono::seconds(120));
  EXPECT_EQ(r.exit_code, 1) << r.err;
  std::vector<nlohmann::json> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(json::parse_strict(r.out.substr(at, nl - at)).value_or(nlohmann::json()));
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["content"], "hello\n");
  EXPECT_EQ(lines[1], (nlohmann::json{{"kind", "tool_not_found"}, {"message", "unknown local tool"}}));
  EXPECT_EQ(lines[2]["status"], "completed") << lines[2].dump();
  EXPECT_FALSE(std::filesystem::exists(home.path() / "old.txt"));

  // Without "approve" a material call answers its proposal and nothing is deleted; a line that is
  // neither form is an error outcome of its own and the calls after it still run.
  testing::write_file(home.path() / "old.txt", "bye");
  auto pending = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"},
                                      "{\"tool\":\"files.deletePermanent\",\"args\":{\"path\":\"~/old.txt\"}}\n"
                                      "{\"tool\":\"files.read\",\"colour\":1}\n"
                                      "files.read {\"path\":\"~/notes.txt\"}\n",
                                      std::chrono::seconds(120));
  EXPECT_EQ(pending.exit_code, 1);
  auto first_nl = pending.out.find('\n');
  auto proposal = json::parse_strict(pending.out.substr(0, first_nl));
  ASSERT_TRUE(proposal) << pending.out;
  EXPECT_TRUE(proposal->contains("invocationSha256")) << proposal->dump();
  EXPECT_NE(pending.out.find("\"kind\":\"invalid_session_line\""), std::string::npos) << pending.out;
  EXPECT_NE(pending.out.find("\"content\":\"hello\\n\""), std::string::npos) << pending.out;
  EXPECT_TRUE(std::filesystem::exists(home.path() / "old.txt"));

  auto all_done = testing::run_program({ORRIVEL_DISPATCH_PATH, "--session"},
                                       "files.read {\"path\":\"~/notes.txt\"}\nfiles.read {\"path\":\"~/notes.txt\"}\n",
                                       std::chrono::seconds(120));
  EXPECT_EQ(all_done.exit_code, 0) << all_done.out;
  EXPECT_EQ(std::count(all_done.out.begin(), all_done.out.end(), '\n'), 2);
}

}  // namespace
}  // namespace orrivel::dispatch_testing
