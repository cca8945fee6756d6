// Index runs cut short: the emergency stop engaged during a walk, and a run killed outright.
// Either way no file is left with a row but without its full-text row or chunks.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/files.h"
#include "bridge/input_halt.h"
#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "index_fixture.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

extern char** environ;

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;

// The dispatch driver with `words`, started in the test's environment; -1 when it could not be.
pid_t spawn_dispatch(std::vector<std::string> words) {
  words.insert(words.begin(), ORRIVEL_DISPATCH_PATH);
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  return ::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

class librarian_interrupt : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    root = fsys::canonical(home.path()).string() + "/corpus";
    for (std::string_view name : {"node_modules", ".git", "target", "dist", "build", ".cache", ".venv", "venv",
                                  "__pycache__", ".next", ".DS_Store", "Library/Caches", ".Trash"})
      ASSERT_EQ(root.find(name), std::string::npos) << root;
    // Texts long enough to be chunked several times each.
    const std::string body = [] {
      std::string s;
      for (int p = 0; p < 12; ++p) s += std::string(400, static_cast<char>('a' + p)) + "\n\n";
      return s;
    }();
    for (int d = 0; d < 20; ++d)
      for (int f = 0; f < 100; ++f)
        orrivel::testing::write_file(root + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".md", body);
  }

  std::int64_t files_rows() {
    auto path = librarian_db_path();
    if (!path || !fsys::exists(*path)) return 0;
    auto db = open_librarian_db(*path);
    if (!db) return 0;
    auto stmt = db->prepare("SELECT count(*) FROM files");
    if (!stmt || !stmt->step().value_or(false)) return 0;
    return stmt->column_int(0);
  }

  void expect_rows_whole() {
    auto db = testing::open_index();
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM files f WHERE NOT EXISTS (SELECT 1 FROM files_fts t WHERE "
                                 "t.rowid = f.id) OR NOT EXISTS (SELECT 1 FROM chunks c WHERE c.file_id = f.id)"),
              0);
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks c WHERE NOT EXISTS (SELECT 1 FROM chunks_fts t WHERE "
                                 "t.rowid = c.id) OR NOT EXISTS (SELECT 1 FROM files f WHERE f.id = c.file_id)"),
              0);
    EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks") ,
              testing::count(db, "SELECT count(*) FROM files") * 4);
  }

  std::string root;
};

TEST_F(librarian_interrupt, HaltEndsTheWalkBeforeTheNextWrite) {
  auto run = std::async(std::launch::async, [this] { return check_index_root(root, {}); });
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while (files_rows() < 5 && Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto halted_at = Clock::now();
  engage_halt("test", false);
  auto result = run.get();
  const auto ended = Clock::now();
  release_halt();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ErrorRecord{"input_halted", std::string(files::kMutationHaltedMessage)}));
  // Wide enough for a loaded machine; the rows below show the walk stopped early.
  EXPECT_LT(ended - halted_at, std::chrono::seconds(2));
  EXPECT_LT(files_rows(), 2000);
  expect_rows_whole();
}

TEST_F(librarian_interrupt, HaltThroughTheDispatcherLeavesRowsWhole) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  auto r = orrivel::testing::run_program(
      {ORRIVEL_DISPATCH_PATH, "--halt-after", "150", "librarian.index", "{\"root\":\"" + root + "\"}"}, {},
      std::chrono::seconds(120));
  auto out = ::orrivel::json::parse_strict(r.out);
  ASSERT_TRUE(out) << r.out << r.err;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ((*out)["kind"], "input_halted") << r.out;
  expect_rows_whole();
}

TEST_F(librarian_interrupt, KilledRunsNeverLeaveAPartialFile) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  const std::string args = "{\"root\":\"" + root + "\"}";
  std::int64_t before = 0;
  for (int round = 0; round < 4 && before < 2000; ++round) {
    const pid_t pid = spawn_dispatch({"librarian.index", args});
    ASSERT_GT(pid, 0);
    // Kill once this round has written rows of its own, at a point the run's progress chooses.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    while (files_rows() < before + 20 && Clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    expect_rows_whole();
    before = files_rows();
  }
  EXPECT_GT(before, 0);
}

// pdftotext reads a copy of the user's document: a run killed while it works takes it along, and
// the copy left behind is one the application's start-up sweep knows.
TEST_F(librarian_interrupt, AKilledRunTakesItsPdftotextAlong) {
  ORRIVEL_REQUIRE_SESSION_KEYRING();
  const fsys::path tmp = home.path() / "tmp";
  fsys::create_directories(tmp);
  orrivel::testing::ScopedEnv tmpdir("TMPDIR", tmp.string());
  const std::string pdfs = fsys::canonical(home.path()).string() + "/pdfs";
  orrivel::testing::write_file(pdfs + "/report.pdf", "%PDF-1.4 a document pdftotext takes long over");
  orrivel::testing::FakeProgram pdftotext("pdftotext", {.sleep_before_output = std::chrono::seconds(20)});

  const pid_t pid =
      spawn_dispatch({"--pdftotext", pdftotext.path().string(), "librarian.index", "{\"root\":\"" + pdfs + "\"}"});
  ASSERT_GT(pid, 0);
  // The fake writes its environment once its pid and arguments are recorded.
  const auto give_up = Clock::now() + std::chrono::seconds(60);
  while ((pdftotext.calls().empty() || pdftotext.calls()[0].env.empty()) && Clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const auto calls = pdftotext.calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_GT(calls[0].pid, 0);
  ASSERT_EQ(calls[0].args.size(), 3u);
  const fsys::path copy = calls[0].args[1];
  EXPECT_EQ(copy.parent_path(), tmp);

  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Gone, or a zombie no one has reaped yet.
  const std::string stat = orrivel::testing::read_file("/proc/" + std::to_string(calls[0].pid) + "/stat");
  const auto state = stat.rfind(") ");
  EXPECT_TRUE(stat.empty() || (state != std::string::npos && stat.substr(state + 2, 1) == "Z")) << stat;

  EXPECT_TRUE(fsys::is_regular_file(copy));
  EXPECT_EQ(sweep_stale_pdf_copies(std::chrono::system_clock::now() + std::chrono::seconds(1)), 1u);
  EXPECT_FALSE(fsys::exists(copy));
}

}  // namespace
}  // namespace orrivel::librarian
