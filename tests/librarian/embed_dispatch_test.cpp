// librarian.embed as the agent reaches it: governed calls through `dispatch` against a temporary
// HOME. This platform has no account credential store, so a run with chunks to embed stops at the
// credential step; everything before it is visible here.
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "bridge/json_strict.h"
#include "bridge/librarian.h"
#include "bridge/local_tool_host.h"
#include "index_fixture.h"
#include "dispatch_session.h"
#include "support/fake_program.h"
#include "support/keyring.h"
#include "support/temp_home.h"

namespace orrivel::librarian::embed_dispatch_testing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using librarian::testing::dispatch_session;

// dispatch_session sizes its answers to the calls, so front() exists even when the program printed
// nothing.
json embed_call(const json& args) { return dispatch_session({{"librarian.embed", args}}).front(); }

// The elapsed time varies from run to run, so it is copied from the actual answer. If the answer
// lacks it, the expected object still carries -1 under that key and the comparison fails.
json zeros(const json& actual) {
  return {{"files_considered", 0}, {"files_embedded", 0}, {"files_skipped_cached", 0},
          {"files_skipped_no_content", 0}, {"files_skipped_too_large", 0}, {"files_failed", 0},
          {"model", "openai/text-embedding-3-large"}, {"elapsed_ms", actual.value("elapsed_ms", json(-1))}};
}

// Seeing this error proves that the run found at least one chunk to embed; a run without
// candidates answers with zero counts instead.
const json kNoCredentials = {
    {"kind", "io_failed"},
    {"message", "read wizard creds: wizard_load_credentials is unsupported on this platform (platform_unsupported)"}};

class EmbedDispatch : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    ORRIVEL_REQUIRE_SESSION_KEYRING();
    // The tool refuses a root that is not canonical, so any link in the temporary directory's own
    // path is resolved before the tree is named.
    root = fsys::canonical(home.path()).string() + "/tree";
    fsys::create_directories(root);
  }
  std::string root;
};

// Moves through three states: no database, an index with a file but no chunks, and an index with
// one pending chunk. Only the last gets as far as the credentials.
TEST_F(EmbedDispatch, WithoutACredentialStoreChunksStayPendingAndNothingIsWritten) {
  json none = embed_call({{"root", root}});
  EXPECT_EQ(none, zeros(none)) << "no index yet";
  EXPECT_FALSE(fsys::exists(home.state_dir() / "librarian.sqlite3"));

  // The image is indexed as a file but yields no chunk, which separates "nothing to embed" from
  // "nothing indexed".
  orrivel::testing::write_file(root + "/image.png", "\x89PNG");
  auto indexed = dispatch_session({{"librarian.index", {{"root", root}}}, {"librarian.embed", {{"root", root}}}});
  ASSERT_EQ(indexed[0]["files_indexed"], 1) << indexed[0];
  EXPECT_EQ(indexed[1], zeros(indexed[1])) << "an index without chunks";

  orrivel::testing::write_file(root + "/notes.txt", "harbour notes");
  // The calls of a session run in order, so both embed calls see the chunk that the first call has
  // just indexed.
  auto pending = dispatch_session({{"librarian.index", {{"root", root}}},
                                {"librarian.embed", {{"root", root}}},
                                {"librarian.embed", {{"root", "/"}, {"limit", 5}}}});
  EXPECT_EQ(pending[1], kNoCredentials);
  // The root "/" selects every chunk, so it too reaches the credential step.
  EXPECT_EQ(pending[2], kNoCredentials);
  // Reads the stored row directly, because the error answer alone would not show whether a partial
  // write had happened.
  auto db = testing::open_index();
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks"), 1);
  EXPECT_EQ(testing::count(db, "SELECT count(*) FROM chunks WHERE embedding_blob IS NULL AND embedding_model IS NULL "
                               "AND embedded_at IS NULL"),
            1);
}

TEST_F(EmbedDispatch, RootRefusals) {
  fsys::create_directories(root + "/real");
  fsys::create_directory_symlink(root + "/real", root + "/alias");
  fsys::create_directories(home.path() / ".ssh");
  // The refusal message begins with the path, so the canonical spelling is needed to compare it.
  const std::string ssh = fsys::canonical(home.path() / ".ssh").string();
  auto answers = dispatch_session({{"librarian.embed", {{"root", root + "/real/"}}},
                                {"librarian.embed", {{"root", root + "/alias"}}},
                                {"librarian.embed", {{"root", root + "/missing"}}},
                                {"librarian.embed", {{"root", ssh}}},
                                {"librarian.embed", {{"root", root + "/real/../real"}}}});
  // The trailing slash alone is enough for this refusal, although the directory exists.
  EXPECT_EQ(answers[0], (json{{"kind", "invalid_path"}, {"message", "embedding root must already be canonical"}}));
  EXPECT_EQ(answers[1], (json{{"kind", "invalid_path"},
                              {"message", "root must be a regular directory, not a symlink or reparse point"}}));
  EXPECT_EQ(answers[2], (json{{"kind", "invalid_path"}, {"message", "root does not exist: No such file or directory"}}));
  EXPECT_EQ(answers[3]["kind"], "protected_path") << answers[3];
  EXPECT_TRUE(answers[3]["message"].get<std::string>().starts_with(
      ssh + " is protected credential, browser, keychain, or authority state ("))
      << answers[3];
  // The dotted path leads to the same real directory and gets the same refusal: the spelling is
  // compared, not just the place it resolves to.
  EXPECT_EQ(answers[4], answers[0]);

  // The validator keeps a relative root from the executor; the executor's own text for it:
  const fsys::path exe = home.path() / "host-copy";
  // The executor takes a pinned host program. A private copy of a small system binary serves,
  // since the root is refused before any embedding starts.
  fsys::copy_file("/bin/true", exe);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
  ASSERT_TRUE(pin) << pin.error().message;
  for (std::string_view relative : {"", "tree"})
    EXPECT_EQ(librarian_embed_tool(*pin, relative, std::nullopt).error(),
              (ErrorRecord{"invalid_path", "root must be absolute"}));
}

// No index exists here, so an admitted call answers with zero counts and needs no credentials.
// Answer 9 is the tenth call and passes; answer 10 is the eleventh and is refused.
TEST_F(EmbedDispatch, TheCatalogueAdmitsTenCallsPerTenMinutes) {
  std::vector<std::pair<std::string, json>> calls(11, {"librarian.embed", {{"root", root}}});
  auto answers = dispatch_session(calls);
  EXPECT_EQ(answers[9]["files_considered"], 0) << answers[9];
  EXPECT_EQ(answers[10]["kind"], "rate_limited") << answers[10];
}

}  // namespace
}  // namespace orrivel::librarian::embed_dispatch_testing
