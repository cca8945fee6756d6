// Every mutating file and document tool through the dispatcher while another thread keeps
// exchanging the folder it works in with a link to ~/.ssh: nothing in ~/.ssh may change, appear
// or leave, and each call either acts in the real folder or is refused with nothing changed.
// Each tool makes 200 calls, spread over fresh HOMEs so that no HOME passes the tool's rolling
// rate limit.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <thread>

#include "dispatcher/dispatcher_support.h"
#include "bridge/documents.h"
#include "bridge/files/internal.h"
#include "support/temp_home.h"

namespace orrivel::dispatch_testing {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

constexpr int kCallsPerTool = 200;

// What a tree holds, links and modes included, never following a link.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      what += stdfs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(st.st_mode)) {
      what += read_file(it->path());
    }
    // Taken from the text: the root may be a descriptor's /proc entry, which relative() resolves.
    out[it->path().native().substr(root.native().size())] = what;
  }
  return out;
}

// The top-level files of the HOME and the "out" folder: where a move or a trash may carry things.
std::map<std::string, std::string> outside_of(const stdfs::path& home) {
  std::map<std::string, std::string> out = tree_of(home / "out");
  for (const auto& e : stdfs::directory_iterator(home))
    if (e.is_regular_file()) out["~/" + e.path().filename().string()] = read_file(e.path());
  return out;
}

struct ToolCase {
  const char* name;
  const char* tool;
  int rate;  // calls a minute the catalogue admits
  // Puts what call i needs into the real folder, ~/.ssh (the same names, so that a leak shows)
  // and the HOME.
  std::function<void(const stdfs::path& real, const stdfs::path& ssh, const stdfs::path& home, int i)> seed;
  std::function<json(int i)> args;
  // The effect of a completed call i, seen in the real folder and the HOME.
  std::function<bool(const stdfs::path& real, const stdfs::path& home, int i)> done;
  int calls = kCallsPerTool;
};

// Named by its case: gtest would print the object's bytes, pointers included, into the test's
// listed name, which then differs from build to build (and ctest's timings of it with it).
void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

std::string n(const char* prefix, int i, const char* suffix = ".txt") { return prefix + std::to_string(i) + suffix; }

json one_paragraph(std::string text) { return json::array({{{"type", "paragraph"}, {"text", std::move(text)}}}); }

const std::string& small_docx() {
  // The package documents.write makes.
  static const std::string doc =
      *documents::build_new_docx_package(documents::new_document_xml("<w:p><w:r><w:t>alpha</w:t></w:r></w:p>"));
  return doc;
}

std::vector<ToolCase> tool_cases() {
  auto both = [](const stdfs::path& real, const stdfs::path& ssh, const std::string& name, std::string_view bytes) {
    write_file(real / name, bytes);
    write_file(ssh / name, bytes);
  };
  return {
      {"WriteNew", "files.write", 90, [](auto&, auto&, auto&, int) {},
       [](int i) { return json{{"path", "~/d/" + n("new", i)}, {"content", "agent"}}; },
       [](auto& real, auto&, int i) { return read_file(real / n("new", i)) == "agent"; }},
      {"WriteReplace", "files.write", 90,
       [both](auto& real, auto& ssh, auto&, int) { both(real, ssh, "authorized_keys", "ssh-ed25519 AAAA mine"); },
       [](int i) { return json{{"path", "~/d/authorized_keys"}, {"content", n("agent ", i, "")}}; },
       [](auto& real, auto&, int i) { return read_file(real / "authorized_keys") == n("agent ", i, ""); }},
      {"Edit", "files.edit", 90, [both](auto& real, auto& ssh, auto&, int i) { both(real, ssh, n("e", i), "alpha"); },
       [](int i) { return json{{"path", "~/d/" + n("e", i)}, {"oldText", "alpha"}, {"newText", "beta"}}; },
       [](auto& real, auto&, int i) { return read_file(real / n("e", i)) == "beta"; }},
      {"Copy", "files.copy", 40, [](auto&, auto&, auto& home, int) { write_file(home / "src.txt", "copied"); },
       [](int i) { return json{{"from", "~/src.txt"}, {"to", "~/d/" + n("c", i)}}; },
       [](auto& real, auto&, int i) { return read_file(real / n("c", i)) == "copied"; }},
      // Even calls move into the folder, odd ones out of it.
      {"MoveRoutine", "files.move", 40,
       [both](auto& real, auto& ssh, auto& home, int i) {
         if (i % 2 == 0) {
           write_file(home / n("m", i), "moved in");
         } else {
           both(real, ssh, n("m", i), "moved out");
         }
       },
       [](int i) {
         if (i % 2 == 0) return json{{"from", "~/" + n("m", i)}, {"to", "~/d/" + n("m", i)}};
         return json{{"from", "~/d/" + n("m", i)}, {"to", "~/out/" + n("m", i)}};
       },
       [](auto& real, auto& home, int i) {
         if (i % 2 == 0) return read_file(real / n("m", i)) == "moved in" && !stdfs::exists(home / n("m", i));
         return read_file(home / "out" / n("m", i)) == "moved out" && !stdfs::exists(real / n("m", i));
       }},
      {"MoveOverwriting", "files.move", 40,
       [both](auto& real, auto& ssh, auto& home, int i) {
         if (i % 2 == 0) {
           write_file(home / n("o", i), n("over ", i, ""));
           both(real, ssh, "authorized_keys", "ssh-ed25519 AAAA mine");
         } else {
           both(real, ssh, n("o", i), "carried");
         }
       },
       [](int i) {
         if (i % 2 == 0) return json{{"from", "~/" + n("o", i)}, {"to", "~/d/authorized_keys"}, {"overwrite", true}};
         return json{{"from", "~/d/" + n("o", i)}, {"to", "~/out/" + n("o", i)}, {"overwrite", true}};
       },
       [](auto& real, auto& home, int i) {
         if (i % 2 == 0) return read_file(real / "authorized_keys") == n("over ", i, "");
         return read_file(home / "out" / n("o", i)) == "carried" && !stdfs::exists(real / n("o", i));
       }},
      {"Mkdir", "files.mkdir", 40, [](auto&, auto&, auto&, int) {},
       [](int i) { return json{{"path", "~/d/" + n("k", i, "/sub")}}; },
       [](auto& real, auto&, int i) { return stdfs::is_directory(real / n("k", i, "/sub")); }},
      {"Trash", "files.trash", 40, [both](auto& real, auto& ssh, auto&, int i) { both(real, ssh, n("t", i), "trash me"); },
       [](int i) { return json{{"path", "~/d/" + n("t", i)}}; },
       [](auto& real, auto&, int i) { return !stdfs::exists(real / n("t", i)); }},
      // Its 200 calls in two halves, files and folders with what is in them, each within the
      // test's time limit (at 5 calls a minute, every 5 calls take a HOME of their own).
      {"DeletePermanentFiles", "files.deletePermanent", 5,
       [both](auto& real, auto& ssh, auto&, int i) { both(real, ssh, n("x", i), "delete me"); },
       [](int i) { return json{{"path", "~/d/" + n("x", i)}}; },
       [](auto& real, auto&, int i) { return !stdfs::exists(real / n("x", i)); }, kCallsPerTool / 2},
      {"DeletePermanentFolders", "files.deletePermanent", 5,
       [both](auto& real, auto& ssh, auto&, int i) { both(real, ssh, n("x", i, "/inner.txt"), "delete me too"); },
       [](int i) { return json{{"path", "~/d/" + n("x", i, "")}, {"recursive", true}}; },
       [](auto& real, auto&, int i) { return !stdfs::exists(real / n("x", i, "")); }, kCallsPerTool / 2},
      {"DocumentsWrite", "documents.write", 30, [](auto&, auto&, auto&, int) {},
       [](int i) { return json{{"outputPath", "~/d/" + n("w", i, ".docx")}, {"blocks", one_paragraph("written")}}; },
       [](auto& real, auto&, int i) { return stdfs::is_regular_file(real / n("w", i, ".docx")); }},
      {"DocumentsAppend", "documents.append", 30,
       [both](auto& real, auto& ssh, auto&, int i) { both(real, ssh, n("a", i, ".docx"), small_docx()); },
       [](int i) { return json{{"path", "~/d/" + n("a", i, ".docx")}, {"blocks", one_paragraph("appended")}}; },
       [](auto& real, auto&, int i) { return read_file(real / n("a", i, ".docx")) != small_docx(); }},
      {"DocumentsReplace", "documents.replace", 30,
       [](auto&, auto&, auto& home, int) { write_file(home / "src.docx", small_docx()); },
       [](int i) {
         return json{{"sourcePath", "~/src.docx"},
                     {"outputPath", "~/d/" + n("r", i, ".docx")},
                     {"edits", {{{"oldText", "alpha"}, {"newText", "beta"}}}}};
       },
       [](auto& real, auto&, int i) { return stdfs::is_regular_file(real / n("r", i, ".docx")); }},
  };
}

// Exchanges ~/d and ~/lnk (a link to ~/.ssh) until stopped.
class Swapper {
 public:
  explicit Swapper(const stdfs::path& home)
      : a_(home / "d"), b_(home / "lnk"), thread_([this] {
          std::minstd_rand rng(std::random_device{}());
          // The folder is real most of the time and a link for short spells, so that calls both
          // complete and meet the link between their checks and their effect.
          while (!stop_.load()) {
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) continue;
            swaps_.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
          }
        }) {}
  ~Swapper() {
    stop_.store(true);
    thread_.join();
  }
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  stdfs::path a_, b_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> swaps_{0};
  std::thread thread_;
};

// The journal points the current call passed, shown with a failure.
std::string g_points;

class SwapRace : public ::testing::TestWithParam<ToolCase> {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    files::detail::set_journal_hook_for_testing([](std::string_view point) {
      g_points += ' ';
      g_points += point;
    });
  }
  void TearDown() override { files::detail::set_journal_hook_for_testing(nullptr); }

  // One call, approved when the tool stops for approval: whether it completed, else its error.
  struct Outcome {
    bool completed = false;
    std::string error;
  };
  static Outcome call(const testing::DispatchProducer& producer, std::string_view tool, json args) {
    auto prepared = producer.prepare(tool, std::move(args));
    if (!prepared) return {false, "prepare: " + prepared.error().message};
    const DispatchOutcome outcome = testing::DispatchProducer::run(*prepared);
    if (const auto* proposal = std::get_if<MaterialProposal>(&outcome)) {
      testing::submit_proposal(*prepared, *proposal);
      auto executed = testing::approve_proposal(producer, proposal->invocationSha256);
      if (!executed) return {false, executed.error().kind + ": " + executed.error().message};
      if (executed->contains("kind")) return {false, executed->dump()};
      return {true, {}};
    }
    if (std::holds_alternative<CompletedToolCall>(outcome)) return {true, {}};
    return {false, kind_of(outcome) + ": " + message_of(outcome)};
  }
};

TEST_P(SwapRace, NothingInTheProtectedPlaceChanges) {
  const ToolCase& c = GetParam();
  int completed = 0;
  std::uint64_t swaps = 0;
  for (int first = 0; first < c.calls; first += c.rate) {
    const int last = std::min(c.calls, first + c.rate);
    testing::TempHome home;
    auto producer = testing::DispatchProducer::open();
    ASSERT_TRUE(producer) << producer.error().message;
    const stdfs::path h = home.path(), real = h / "d", ssh = h / ".ssh";
    stdfs::create_directories(real);
    stdfs::create_directories(ssh);
    stdfs::create_directories(h / "out");
    write_file(ssh / "config", "Host *\n  IdentityFile ~/.ssh/id_ed25519\n");
    for (int i = first; i < last; ++i) c.seed(real, ssh, h, i);
    stdfs::create_directory_symlink(ssh, h / "lnk");
    const auto protected_before = tree_of(ssh);
    // The real folder wherever the swaps put it.
    const int real_fd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(real_fd, 0);
    const stdfs::path real_now = "/proc/self/fd/" + std::to_string(real_fd);
    {
      Swapper swapper(h);
      for (int i = first; i < last; ++i) {
        const auto real_before = tree_of(real_now);
        const auto outside_before = outside_of(h);
        g_points.clear();
        const Outcome ran = call(*producer, c.tool, c.args(i));
        const std::string failure = ran.error + " [" + g_points + " ]";
        ASSERT_EQ(tree_of(ssh), protected_before) << c.name << " call " << i << ": " << failure;
        if (ran.completed) {
          ++completed;
          EXPECT_TRUE(c.done(real_now, h, i)) << c.name << " call " << i << " completed elsewhere";
        } else {
          EXPECT_EQ(tree_of(real_now), real_before) << c.name << " call " << i << " failed after a change: " << failure;
          EXPECT_EQ(outside_of(h), outside_before) << c.name << " call " << i << ": " << failure;
        }
      }
      swaps += swapper.swaps();
    }
    ::close(real_fd);
  }
  // The race really ran, and the tool still worked when the folder was there.
  EXPECT_GT(swaps, static_cast<std::uint64_t>(c.calls));
  EXPECT_GT(completed, 0);
  std::fprintf(stderr, "[swap-race] %s: %d of %d completed, %llu swaps\n", c.name, completed, c.calls,
               static_cast<unsigned long long>(swaps));
}

INSTANTIATE_TEST_SUITE_P(MutatingTools, SwapRace, ::testing::ValuesIn(tool_cases()),
                         [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orrivel::dispatch_testing
