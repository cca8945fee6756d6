// The `dispatch` driver as the tool issues use it: one call per process against the test HOME,
// its answer on stdout, its records in the ledger, sequence numbers that continue across calls.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "bridge/clock.h"
#include "bridge/fsutil.h"
#include "dispatcher/dispatcher_support.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"

extern char** environ;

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

std::int64_t count_of(const std::filesystem::path& ledger, const std::string& sql) {
  auto db = local_tool_ledger::open_ledger_connection(ledger);
  auto stmt = db->prepare(sql);
  EXPECT_TRUE(stmt && *stmt->step()) << sql;
  return stmt->column_int(0);
}

// Fills the ledger past its terminal reserve with completed executions of another authority,
// each with three records of the size of the ledger's largest real one, finished at `at_ms`.
void fill_past_reserve(const std::filesystem::path& ledger, std::uint64_t at_ms) {
  const local_tool_ledger::LedgerConfig limits;
  auto db = local_tool_ledger::open_ledger_connection(ledger);
  ASSERT_TRUE(db);
  std::string record;
  {
    auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY length(record_json) DESC LIMIT 1");
    ASSERT_TRUE(stmt && *stmt->step());
    record = stmt->column_text(0);
  }
  const auto at = static_cast<std::int64_t>(at_ms);
  const std::string authority(64, 'e');
  for (std::int64_t from = 0;; from += 1000) {
    auto pages = [&](const char* pragma) {
      auto stmt = db->prepare(pragma);
      EXPECT_TRUE(stmt && *stmt->step());
      return static_cast<std::uint64_t>(stmt->column_int(0));
    };
    const std::uint64_t used = pages("PRAGMA page_count") - pages("PRAGMA freelist_count");
    if (used * pages("PRAGMA page_size") > limits.max_bytes - limits.terminal_reserve_bytes) break;
    ASSERT_TRUE(db->exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(db->execute(
        "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + 999)"
        " INSERT INTO executions (execution_id, invocation_sha256, intent_event_id, terminal_event_id,"
        " authority_sha256, admission_authority_sha256, tool_name, governance_class, created_at_ms,"
        " terminal_outcome, terminal_at_ms, legacy_identity)"
        " SELECT printf('f%063x', i), printf('f%063x', i), printf('a%063x', i), printf('b%063x', i), ?2, ?2,"
        " 'files.write', 'write', ?3, 'completed', ?3, 0 FROM n",
        {from, authority, at}));
    for (const char* event : {"a", "c", "b"})
      ASSERT_TRUE(db->execute(
          "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1 + 999)"
          " INSERT INTO audit_events (event_id, execution_id, outcome, occurred_at_ms, record_json)"
          " SELECT printf(?2 || '%063x', i), printf('f%063x', i), 'completed', ?3, ?4 FROM n",
          {from, std::string(event), at, record}));
    ASSERT_TRUE(db->exec("COMMIT"));
  }
}

// The driver started in the background with its arguments read from `input`, for a test that
// kills it.
pid_t start_dispatch(const std::string& tool, const std::filesystem::path& input) {
  std::vector<std::string> argv = {ORRIVEL_DISPATCH_PATH, tool, "-"};
  std::vector<char*> ptrs;
  for (auto& a : argv) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, ptrs.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A contract of the store whose write has begun and not ended.
bool write_in_flight(const std::filesystem::path& store) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    auto text = fs::read_file_bounded(it->path() / "manifest.json", 1 << 20);
    if (!text) continue;
    auto doc = json::parse_strict(*text);
    if (doc && doc->is_object() && doc->value("phase", "") == "prepared") return true;
  }
  return false;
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

// Every call writes its attempted record before admission, the other place that prunes: a full
// ledger must make room there, or it never would again.
TEST_F(DispatchDriver, AFullLedgerPrunesAtTheFirstRecordOrRefusesUntilItsExecutionsAge) {
  testing::write_file(home.path() / "notes.txt", "kept");
  const auto read_notes = [] { return dispatch({"files.read", R"({"path":"~/notes.txt"})"}); };
  ASSERT_EQ(read_notes().exit_code, 0);
  const auto ledger = ledger_file(home);
  constexpr std::uint64_t kDay = 86'400'000;

  fill_past_reserve(ledger, now_ms() - 40 * kDay);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_GT(count_of(ledger, "SELECT COUNT(*) FROM executions"), 5000);
  auto pruned = read_notes();
  EXPECT_EQ(pruned.exit_code, 0) << pruned.out;
  EXPECT_EQ(count_of(ledger, "SELECT COUNT(*) FROM executions"), 2);

  // Recent executions cannot be pruned yet: the call is refused for capacity, not as a failed
  // audit, until they are 30 days old.
  fill_past_reserve(ledger, now_ms() - 1000);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(read_notes().out, (nlohmann::json{{"kind", "local_tool_capacity_exceeded"},
                                              {"message", "local tool audit capacity is exhausted"}}));
  auto producer = testing::DispatchProducer::open();
  ASSERT_TRUE(producer) << producer.error().message;
  auto later = producer->prepare("files.read", {{"path", "~/notes.txt"}});
  ASSERT_TRUE(later);
  later->now_ms += 31 * kDay;
  later->ctx.authority = producer->test_authority(later->now_ms);
  later->envelope.expiresAtMs = later->now_ms + 60'000;
  auto outcome = testing::DispatchProducer::run(*later);
  EXPECT_EQ(kind_of(outcome), "completed") << message_of(outcome);
  EXPECT_LT(count_of(ledger, "SELECT COUNT(*) FROM executions"), 10);
}

// A name that is not UTF-8 is replaced before it is cut, so the stored name keeps its bound.
TEST_F(DispatchDriver, AnIllFormedToolNameIsStoredWithinItsBound) {
  EXPECT_EQ(dispatch({std::string(200, '\xff'), "{}"}).out["kind"], "tool_not_found");
  auto db = local_tool_ledger::open_ledger_connection(ledger_file(home));
  auto stmt = db->prepare("SELECT record_json FROM audit_events ORDER BY rowid LIMIT 1");
  ASSERT_TRUE(stmt && *stmt->step());
  const std::string name = (*json::parse_strict(stmt->column_text(0)))["toolName"].get<std::string>();
  std::string expected;
  for (int i = 0; i < 42; ++i) expected += "\xef\xbf\xbd";  // U+FFFD: 42 of them fill 126 of the 128 bytes
  EXPECT_EQ(name, expected);
}

// Start-up recovery of each driver process must leave the contracts of running ones alone.
TEST_F(DispatchDriver, WritesAtOnceInOneHomeEachKeepWhatTheyWrote) {
  ASSERT_EQ(dispatch({"files.unknown", "{}"}).exit_code, 1);  // identity and grant made once
  int completed = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::future<Answer>> calls;
    // Large writes, started a little apart: each process starts while others are inside theirs.
    auto content = [round](int i) { return fmt::format("round {} of writer {}\n", round, i) + std::string(1000 << 10, 'w'); };
    for (int i = 0; i < 8; ++i)
      calls.push_back(std::async(std::launch::async, [i, &content] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
        return dispatch({"files.write", "-"},
                        nlohmann::json{{"path", fmt::format("~/w{}.txt", i)}, {"content", content(i)}}.dump());
      }));
    for (int i = 0; i < 8; ++i) {
      SCOPED_TRACE(fmt::format("round {} writer {}", round, i));
      Answer a = calls[i].get();
      EXPECT_NE(a.out.value("kind", ""), "input_halted") << a.out;
      EXPECT_EQ(a.exit_code, 0) << a.out;
      if (a.exit_code != 0) continue;
      ++completed;
      EXPECT_EQ(testing::read_file(home.path() / fmt::format("w{}.txt", i)), content(i));
    }
  }
  EXPECT_GT(completed, 40);
}

// Kills a driver's files.write of `target` while its contract is "prepared"; false when every
// attempt finished first.
bool kill_inside_a_write(const testing::TempHome& home, const std::filesystem::path& target) {
  const auto store = home.state_dir() / "private-rollback-v2";
  const auto input = home.path() / "write-args.json";
  testing::write_file(input, nlohmann::json{{"path", target.string()}, {"content", std::string(1 << 20, 'n')}}.dump());
  for (int attempt = 0; attempt < 20; ++attempt) {
    pid_t pid = start_dispatch("files.write", input);
    if (pid <= 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (write_in_flight(store)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // A loaded machine can run the write to its end between the look and the kill.
        if (write_in_flight(store)) return true;
        break;
      }
    }
    testing::write_file(target, "the old bytes");  // it finished first: again
  }
  return false;
}

TEST_F(DispatchDriver, ACallKilledInsideItsWriteLeavesTheOldBytesAndTheNextCallWorks) {
  const auto target = home.path() / "big.txt";
  testing::write_file(target, "the old bytes");
  ASSERT_EQ(dispatch({"files.read", R"({"path":"~/big.txt"})"}).exit_code, 0);
  ASSERT_TRUE(kill_inside_a_write(home, target)) << "no kill landed inside the write";

  auto next = dispatch({"files.read", R"({"path":"~/big.txt"})"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_EQ(testing::read_file(target), "the old bytes");
  const auto ledger = ledger_file(home);
  EXPECT_EQ(count_of(ledger, "SELECT COUNT(*) FROM executions WHERE tool_name = 'files.write' AND terminal_outcome = 'indeterminate'"), 1);
  EXPECT_EQ(count_of(ledger, "SELECT COUNT(*) FROM executions WHERE terminal_event_id IS NULL"), 0);
}

// A driver that starts while another producer of the HOME runs leaves the store to it: a
// contract left "prepared" may be that producer's write in progress.
TEST_F(DispatchDriver, ADriverStartingBesideALiveProducerDoesNotReconcile) {
  const auto target = home.path() / "big.txt";
  testing::write_file(target, "the old bytes");
  ASSERT_EQ(dispatch({"files.read", R"({"path":"~/big.txt"})"}).exit_code, 0);
  auto live = testing::DispatchProducer::open();  // this test process, from here on
  ASSERT_TRUE(live) << live.error().message;
  ASSERT_TRUE(kill_inside_a_write(home, target)) << "no kill landed inside the write";
  const auto store = home.state_dir() / "private-rollback-v2";
  ASSERT_TRUE(write_in_flight(store));

  auto next = dispatch({"files.read", R"({"path":"~/big.txt"})"});
  EXPECT_EQ(next.exit_code, 0) << next.out;
  EXPECT_TRUE(write_in_flight(store)) << "the contract was reconciled under a live producer";
}

// The halt is timed from the approved execution: it lands before the deletion (refused, nothing
// removed), during the effect (the outcome is unknown, however much went) or after a completed
// one (which stays a success).
// A fast machine can finish the deletion inside a delay, so the delay shrinks until the halt
// lands inside the execution; every attempt must hold to one of the three.
TEST_F(DispatchDriver, HaltAfterUnderApproveLandsInTheApprovedExecution) {
  const auto tree = home.path() / "tree";
  bool landed = false;
  for (const int delay_ms : {300, 100, 30, 10, 0}) {
    SCOPED_TRACE(fmt::format("halt after {} ms", delay_ms));
    std::filesystem::remove_all(tree);
    for (int d = 0; d < 40; ++d)
      for (int f = 0; f < 250; ++f) testing::write_file(tree / fmt::format("d{}", d) / fmt::format("f{}.txt", f), "x");
    auto halted = dispatch({"--halt-after", std::to_string(delay_ms), "--approve", "files.deletePermanent",
                            nlohmann::json{{"path", "~/tree"}, {"recursive", true}}.dump()});
    // The proposal was made whole: only the approved execution carries the approval.
    EXPECT_GT(count_of(ledger_file(home), "SELECT COUNT(*) FROM audit_events"
                                          " WHERE json_extract(record_json, '$.approvalSha256') IS NOT NULL"),
              0);
    const std::string kind = halted.out.value("kind", "");
    std::error_code ec;
    const auto left = std::filesystem::exists(tree)
                          ? std::distance(std::filesystem::recursive_directory_iterator(tree, ec), {}) + 1
                          : 0;
    if (halted.exit_code == 0) {
      EXPECT_EQ(left, 0) << halted.out;
      continue;
    }
    EXPECT_EQ(halted.exit_code, 1) << halted.out;
    if (left == 1 + 40 * 251) {
      EXPECT_TRUE(kind == "input_halted" || kind == "material_outcome_unknown" ||
                  kind == "effect_outcome_indeterminate")
          << halted.out;
    } else {
      // Some or all of it went: only an unknown outcome may say so.
      EXPECT_EQ(kind, "effect_outcome_indeterminate") << halted.out << " with " << left << " entries left";
    }
    landed = true;
    break;
  }
  EXPECT_TRUE(landed) << "every deletion finished before its halt";
}

}  // namespace
}  // namespace orrivel::dispatch_testing
