// The snapshot commands as the page meets them, through the `invoke` driver: what is offered,
// what a restore gives back, and the paths neither command may act on.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "fixture.h"

namespace orrivel::agent::testing {
namespace {

using orrivel::testing::read_file;
using orrivel::testing::write_file;

// The result of one driver run. The raw text is kept beside the parsed value because parsing into
// json sorts the keys, and some tests pin the order in which they were printed.
struct Answer {
  int exit_code;
  std::string raw;
  json value;
};

// Runs the driver as a separate process with the command name and its arguments as one JSON text,
// so each call starts without state held in memory by an earlier one.
Answer invoke(const std::string& name, const json& args = json::object()) {
  auto r = orrivel::testing::run_program({ORRIVEL_INVOKE_PATH, name, args.dump()});
  std::string raw = r.out;
  // Drops the single line end after the answer, so that raw can be compared with exact JSON text.
  if (!raw.empty() && raw.back() == '\n') raw.pop_back();
  // Parsing without exceptions gives a discarded value for output that is not JSON, which lets a
  // test fail on the exit code and show the raw text.
  return Answer{r.exit_code, raw, json::parse(raw, nullptr, false)};
}

// Each test starts from a current configuration with just agents and tools; whether a snapshot has
// missing sections is measured against these two.
class Snapshots : public RuntimeConfigTest {
 protected:
  void SetUp() override {
    RuntimeConfigTest::SetUp();
    write_config(json{{"agents", {{"x", 1}}}, {"tools", json::object()}});
  }
  // Puts a file with the given name beside the configuration and returns its full path in the form
  // the commands take.
  std::string snapshot(const std::string& name, const std::string& text) {
    write_file(dir() / name, text);
    return (dir() / name).string();
  }
};

// A snapshot is offered if its name is of an accepted kind, its text parses and it has a top-level
// section that the current file lacks.
TEST_F(Snapshots, OnlyPreHealAndClobberedCopiesWithMissingSectionsAreOfferedNewestFirst) {
  // Its agents section is in the current file, so only channels and models count as missing.
  snapshot("openclaw.json.pre-heal.2026-12-15T00-34-24Z", R"({"agents":{},"channels":{"t":1},"models":{}})");
  snapshot("openclaw.json.clobbered.2026-12-16T01-00-00Z", R"({"session":{}})");
  snapshot("openclaw.json.pre-heal.2026-12-17T00-00-00Z", R"({"agents":{"other":2}})");  // nothing missing
  // This and the pre-restore copy below lack nothing but an accepted kind: both hold a session
  // section that the current file does not have.
  snapshot("openclaw.json.pre-fill.2026-12-18T00-00-00Z", R"({"session":{}})");
  snapshot("openclaw.json.pre-restore.2026-12-18T00-00-00Z", R"({"session":{}})");
  snapshot("openclaw.json.pre-heal.", R"({"zeta":1})");
  snapshot("openclaw.json.pre-heal.1700000000", R"({"zeta":1})");
  snapshot("openclaw.json.pre-heal.broken", "{");
  Answer a = invoke("agent_runtime_list_recoverable_snapshots");
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  // The four are the clobbered copy, the first pre-heal copy, the one with a plain number and the
  // one with an empty suffix. The pre-fill, pre-restore and unparsable files are left out, as is
  // the one with nothing missing.
  ASSERT_EQ(a.value.size(), 4u) << a.raw;
  EXPECT_EQ(a.value[0]["savedAt"], "2026-12-16T01:00:00Z");
  EXPECT_EQ(a.value[0]["kind"], "clobbered");
  EXPECT_EQ(a.value[1]["savedAt"], "2026-12-15T00:34:24Z");
  EXPECT_EQ(a.value[1]["missingFromCurrent"], json({"channels", "models"}));
  // The order agrees with comparing savedAt as text from high to low: "2026-..." comes before
  // "1700000000", and the empty string comes last.
  EXPECT_EQ(a.value[2]["savedAt"], "1700000000");
  EXPECT_EQ(a.value[3]["savedAt"], "");
  EXPECT_EQ(a.raw.substr(0, 9), R"([{"path":)");
  // Searched in the raw text because the order of the keys and the escaping of the quotes inside
  // previewBody are lost once the answer is parsed.
  EXPECT_NE(a.raw.find(R"(","savedAt":"2026-12-16T01:00:00Z","kind":"clobbered","missingFromCurrent":["session"],)"
                       R"("previewBody":"{\"session\":{}}","dismissed":false})"),
            std::string::npos)
      << a.raw;

  // Without a current file every section of a snapshot counts as missing.
  stdfs::remove(file());
  a = invoke("agent_runtime_list_recoverable_snapshots");
  // The fifth is the copy holding only agents, which lacked nothing before. The kinds that are not
  // offered and the broken file still stay out.
  EXPECT_EQ(a.value.size(), 5u);
}

TEST(SnapshotText, SavedAtAndPreview) {
  // Dashes after the T become colons only when hours, minutes and seconds are all there, so
  // "T00-34" stays as it is. A fourth group becomes a fraction: 24-123Z turns into 24.123Z. Text
  // of another shape passes through unchanged, and a doubled Z loses one.
  const std::pair<const char*, const char*> stamps[] = {
      {"2026-12-15T00-34-24Z", "2026-12-15T00:34:24Z"}, {"2026-12-15T00-34-24-123Z", "2026-12-15T00:34:24.123Z"},
      {"2026-12-15T00-34-24", "2026-12-15T00:34:24"},   {"2026-12-15T00-34", "2026-12-15T00-34"},
      {"1700000000", "1700000000"},                     {"aTbTc", "aTbTc"},
      {"2026-12-15T00-34-24ZZ", "2026-12-15T00:34:24Z"}, {"", ""}};
  for (const auto& [suffix, shown] : stamps) EXPECT_EQ(saved_at_from_suffix(suffix), shown) << suffix;

  // The limit of 65536 bytes is inclusive: exactly that many are shown whole, and one more brings
  // the note, which gives the full size and not the size shown.
  std::string exact(65536, 'a');
  EXPECT_EQ(snapshot_preview(exact), exact);
  EXPECT_EQ(snapshot_preview(exact + "b"), exact + "\n\u2026(truncated; 65537 bytes total)");
  // A character across the cut is left out whole.
  std::string split = std::string(65535, 'a') + "\xC3\xA9" + "tail";
  // The two-byte character starts at byte 65535, so the limit falls between its halves and the cut
  // moves back to 65535. The total is 65535 + 2 + 4 = 65541.
  EXPECT_EQ(snapshot_preview(split), std::string(65535, 'a') + "\n\u2026(truncated; 65541 bytes total)");
}

TEST_F(Snapshots, ARestoreCopiesOnlyTheNamedMissingSectionsAfterABackup) {
  const std::string before = read_file(file());
  std::string path = snapshot("openclaw.json.pre-heal.2026-12-15T00-34-24Z",
                              R"({"agents":{"y":2},"channels":{"t":1},"models":{"m":1},"session":{}})");
  // The four names cover four outcomes: channels is copied, agents is already present and keeps
  // its current value, session is copied although empty, and nope is not in the snapshot. That
  // makes 2 restored; models is missing too but was not asked for.
  Answer a = invoke("agent_runtime_restore_from_snapshot",
                    {{"args", {{"snapshot_path", path}, {"fields", {"channels", "agents", "session", "nope"}}}}});
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.value["restored"], 2);
  auto backups = snapshots("openclaw.json.pre-restore.");
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(a.raw, R"({"restored":2,"safetyBackupPath":")" + backups[0] + "\"}");
  EXPECT_EQ(read_file(backups[0]), before);
  EXPECT_EQ(config(), (json{{"agents", {{"x", 1}}}, {"channels", {{"t", 1}}}, {"session", json::object()}, {"tools", json::object()}}));

  // Nothing to restore still writes a backup and re-writes the file in its sorted form.
  write_config(std::string(R"({"tools":{},"agents":{"x":1},"channels":{},"session":{}})"));
  // Here the arguments come as an array, the path first and then an empty list of fields, where
  // the call above used an object with names.
  a = invoke("agent_runtime_restore_from_snapshot", {{"args", json::array({path, json::array()})}});
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_EQ(a.value["restored"], 0);
  EXPECT_EQ(snapshots("openclaw.json.pre-restore.").size() + 0, 1u + (backups[0] == a.value["safetyBackupPath"] ? 0u : 1u));
  // The file was written with tools first and on one line; afterwards it has the sorted, formatted
  // text that config_text gives.
  EXPECT_EQ(read_file(file()), config_text(json{{"agents", {{"x", 1}}}, {"channels", json::object()},
                                                {"session", json::object()}, {"tools", json::object()}}));
}

// Tries both commands on paths that are not offered, checks that nothing on disk changed, and ends
// with a real snapshot to show that the refusals were not a general failure.
TEST_F(Snapshots, NeitherCommandActsOnAPathItDoesNotOffer) {
  std::string good = snapshot("openclaw.json.pre-heal.2026-12-15T00-34-24Z", R"({"channels":{}})");
  write_file(dir() / "workspace" / "notes.md", "mine");
  write_file(home.path() / "outside.json", R"({"channels":{}})");
  // The three links have names like a pre-heal copy but lead outside the directory, to the live
  // configuration and to a genuine snapshot. All are refused, so a link is not accepted even when
  // its target would be.
  stdfs::create_symlink(home.path() / "outside.json", dir() / "openclaw.json.pre-heal.link-out");
  stdfs::create_symlink(file(), dir() / "openclaw.json.pre-heal.link-live");
  stdfs::create_symlink(good, dir() / "openclaw.json.pre-heal.link-good");
  const std::string inside = "snapshot path must live inside " + dir().string();

  struct Case {
    std::string path;
    const char* kind;
  };
  // The path through workspace/.. leads to the genuine snapshot and is still refused, so arriving
  // at a good file is not enough. The last path has an acceptable name but no file, which is an io
  // error and not an invalid path.
  const Case cases[] = {
      {(home.path() / "outside.json").string(), "invalid_path"},
      {(dir() / "openclaw.json.pre-heal.link-out").string(), "invalid_path"},
      {(dir() / "openclaw.json.pre-heal.link-live").string(), "invalid_path"},
      {(dir() / "openclaw.json.pre-heal.link-good").string(), "invalid_path"},
      {file().string(), "invalid_path"},
      {dir().string(), "invalid_path"},
      {(dir() / "workspace" / "notes.md").string(), "invalid_path"},
      {(dir() / "workspace" / ".." / "openclaw.json.pre-heal.2026-12-15T00-34-24Z").string(), "invalid_path"},
      {(dir() / "openclaw.json.pre-heal.missing").string(), "io"},
  };
  auto before = files();
  for (const Case& c : cases) {
    // The two commands take different shapes: restore expects an object under "args" with
    // snapshot_path, while dismiss takes snapshotPath at the top level.
    Answer r = invoke("agent_runtime_restore_from_snapshot", {{"args", {{"snapshot_path", c.path}, {"fields", {"channels"}}}}});
    Answer d = invoke("agent_runtime_dismiss_snapshot", {{"snapshotPath", c.path}});
    for (const Answer* a : {&r, &d}) {
      EXPECT_EQ(a->exit_code, 1) << c.path;
      EXPECT_EQ(a->value["kind"], c.kind) << c.path << " " << a->raw;
      // The io message is not pinned; for a refused path the text must name the directory and
      // nothing about the path that was tried.
      if (std::string(c.kind) == "invalid_path") {
        EXPECT_EQ(a->value["message"], inside);
      }
      EXPECT_FALSE(a->value.contains("debug"));
    }
  }
  // Compared once after all 18 calls, so neither a backup from a refused restore nor a dismissal
  // mark may have appeared.
  EXPECT_EQ(files(), before);
  EXPECT_TRUE(stdfs::exists(dir() / "workspace" / "notes.md"));

  Answer ok = invoke("agent_runtime_dismiss_snapshot", {{"snapshotPath", good}});
  EXPECT_EQ(ok.raw, "null");
  EXPECT_TRUE(stdfs::exists(dir() / ".dismissed" / "openclaw.json.pre-heal.2026-12-15T00-34-24Z"));
  // Besides the dismissed copy this covers link-out, whose target still holds a channels section
  // that the current file lacks: links are not offered either.
  EXPECT_EQ(invoke("agent_runtime_list_recoverable_snapshots").raw, "[]");
  // The fields list is required; leaving it out is an argument error and does not mean restoring
  // everything.
  EXPECT_EQ(invoke("agent_runtime_restore_from_snapshot", {{"args", {{"snapshot_path", good}}}}).value["kind"],
            "invalid_args");
}

TEST(SnapshotCommands, WithoutAHomeEachAnswersTheBootstrapFailure) {
  for (const char* command : {"agent_runtime_list_recoverable_snapshots", "agent_runtime_dismiss_snapshot"}) {
    // env -u removes the two variables for the child process only, so this process and the other
    // tests keep their home.
    auto r = orrivel::testing::run_program(
        {"/usr/bin/env", "-u", "HOME", "-u", "USERPROFILE", ORRIVEL_INVOKE_PATH, command, R"({"snapshotPath":"x"})"});
    json value = json::parse(r.out);
    EXPECT_EQ(value["kind"], "runtime_bootstrap_failed") << command;
    EXPECT_EQ(value["debug"]["stderr_prefix"], "neither HOME nor USERPROFILE is set");
  }
}

// Each restore adds its own safety copy: a second in the same second gets the next free name and
// never takes the first's, which holds the person's original text.
TEST_F(Snapshots, TwoRestoresInOneSecondKeepTwoSafetyCopies) {
  const std::string original = read_file(file());
  const std::string path = snapshot("openclaw.json.pre-heal.2026-12-15T00-34-24Z", R"({"channels":{"t":1}})");
  const json args = {{"args", {{"snapshot_path", path}, {"fields", {"channels"}}}}};
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Copies from an earlier attempt are removed, since the count of two below is for this attempt
    // alone.
    for (const std::string& old : snapshots("openclaw.json.pre-restore.")) stdfs::remove(old);
    // Puts the original back, because the last attempt left channels in the file and the first
    // restore must again have something to add.
    write_config(original);
    // Start just after a second begins, so that both restores usually fall in it.
    while (std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count() % 1000 > 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Answer first = invoke("agent_runtime_restore_from_snapshot", args);
    Answer second = invoke("agent_runtime_restore_from_snapshot", args);
    ASSERT_EQ(first.exit_code, 0) << first.raw;
    ASSERT_EQ(second.exit_code, 0) << second.raw;
    const std::string first_copy = first.value["safetyBackupPath"];
    const std::string second_copy = second.value["safetyBackupPath"];
    // This must hold in each attempt, whether or not the two restores fell in the same second.
    ASSERT_NE(first_copy, second_copy);
    EXPECT_EQ(snapshots("openclaw.json.pre-restore.").size(), 2u);
    EXPECT_EQ(read_file(first_copy), original);
    // The second restore backs up what the first one left, so its copy is the original plus
    // channels, in the formatted form.
    json restored = json::parse(original);
    restored["channels"] = {{"t", 1}};
    EXPECT_EQ(read_file(second_copy), config_text(restored));
    // Only a shared second makes the second name the first plus ".1". Otherwise the clock moved on
    // between the runs and the attempt proved nothing about the clash, so it is repeated.
    if (second_copy == first_copy + ".1") return;  // the two did share a second
  }
  // Without a shared second the clash was never exercised, so the test fails instead of passing
  // quietly.
  ADD_FAILURE() << "no two restores fell in one second in five attempts";
}

TEST(SnapshotText, ACopyOfATakenSecondKeepsItsNumber) {
  EXPECT_EQ(saved_at_from_suffix("2026-12-15T00-34-24Z.1"), "2026-12-15T00:34:24Z.1");
  EXPECT_EQ(saved_at_from_suffix("2026-12-15T00-34-24Z.12"), "2026-12-15T00:34:24Z.12");
  // The numbered text is the plain one with more at its end, so it compares greater and the later
  // copy ranks as the newer.
  EXPECT_GT(saved_at_from_suffix("2026-12-15T00-34-24Z.1"), saved_at_from_suffix("2026-12-15T00-34-24Z"));
}

// Restores of a large configuration killed inside the write of the configuration itself: the test
// watches the directory and kills the writer at its first change to any file but the safety
// copy, then a little later in each round. The file is always the old text or the new one.
TEST_F(Snapshots, AWriterKilledInsideItsWriteNeverLeavesATornFile) {
  json big = {{"agents", {{"x", 1}}}, {"tools", json::object()}};
  // 3000 values of 200 characters make at least 600,000 bytes, so the write lasts long enough for
  // a kill to land inside it.
  for (int i = 0; i < 3000; ++i) big["padding"]["k" + std::to_string(i)] = std::string(200, 'p');
  write_config(big);
  std::string path = snapshot("openclaw.json.pre-heal.2026-12-15T00-34-24Z", R"({"channels":{"t":1}})");
  const std::string args = json{{"args", {{"snapshot_path", path}, {"fields", {"channels"}}}}}.dump();
  // Non-blocking, so that drain() ends when the queue is empty instead of waiting in read.
  const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  // Only changes to file contents are watched; creating or renaming a file does not wake the test.
  ASSERT_GE(::inotify_add_watch(watch, dir().c_str(), IN_MODIFY), 0);
  // Throws away events left from the previous round, including those from putting the old text
  // back, which would otherwise be taken for the new writer's first change.
  auto drain = [&] {
    alignas(inotify_event) char buf[8192];
    while (::read(watch, buf, sizeof buf) > 0) {
    }
  };
  // Blocks until a file other than a safety copy is written to; false when none is in 10 s.
  auto await_config_write = [&] {
    alignas(inotify_event) char buf[8192];
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      pollfd p{watch, POLLIN, 0};
      // Waits at most 100 ms at a time, so that the 10 s limit is checked again even when no event
      // comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(watch, buf, sizeof buf);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        // An event without a name has len 0 and is passed over. Any name but a safety copy's
        // counts, so a temporary file used for the write is noticed as well as the configuration
        // itself.
        if (e->len > 0 && std::string_view(e->name).find("pre-restore") == std::string_view::npos) return true;
        // Records vary in length: the fixed header is followed by len bytes of name, and the next
        // record starts after both.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
    return false;
  };
  int reached = 0;
  // The delay before the kill runs through 0, 150 and so on up to 1050 microseconds, so 40 rounds
  // try each of the eight delays five times.
  for (int round = 0; round < 40; ++round) {
    drain();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child becomes the driver. If exec fails it must leave through _exit, or a second copy of
    // the test run would go on from here.
    if (pid == 0) {
      ::execl(ORRIVEL_INVOKE_PATH, "invoke", "agent_runtime_restore_from_snapshot", args.c_str(), nullptr);
      ::_exit(127);
    }
    if (await_config_write()) {
      ++reached;
      // Busy-wait: a sleep's wake-up would be later than most of the write.
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((round % 8) * 150);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    ::kill(pid, SIGKILL);
    // Until it is waited for, a finished child keeps its process id, so the kill cannot hit
    // another process. The wait also makes sure that the writer is gone before the file is read.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Torn text gives a discarded value here instead of an exception, so the failure can name its
    // round.
    json now = json::parse(read_file(file()), nullptr, false);
    ASSERT_FALSE(now.is_discarded()) << "round " << round;
    ASSERT_EQ(now["padding"].size(), 3000u);
    // If the new text got through, the section is no longer missing, and the next restore would
    // have nothing to add.
    if (now.contains("channels")) write_config(big);  // back to the old text for the next round
  }
  ::close(watch);
  EXPECT_GE(reached, 30);  // the kills did land inside the writes
}

}  // namespace
}  // namespace orrivel::agent::testing
