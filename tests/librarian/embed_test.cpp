// Embedding runs in process against a loopback HTTPS stand-in for the model proxy (under a CA
// made for the test, reached through the test network), over an index built from a real tree;
// and the command-line queries beside them.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/endpoint_validation.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "index_fixture.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel::librarian::embed_testing {
namespace {

namespace fsys = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using orrivel::testing::HttpRequest;
using orrivel::testing::HttpResponse;

// Takes JSON rather than floats so that a test can put a non-numeric element into the vector.
HttpResponse vector_answer(const json& embedding) {
  return {.headers = {{"Content-Type", "application/json"}},
          .body = json{{"data", json::array({json{{"embedding", embedding}}})}}.dump()};
}

class EmbedRun : public orrivel::testing::TempHomeTest {
 protected:
  // The handler forwards to answer(), which uses members built after the server. That works
  // because no request is sent before the fixture is complete.
  EmbedRun() : server_({.handler = [this](const HttpRequest& r) { return answer(r); }, .tls = &ca_,
                        .names = {"proxy.example"}}) {
    // The halt is global to the process, so one left engaged by an earlier test would stop the
    // runs here. The destructor releases it again for the same reason.
    release_halt();
    // Makes the proxy's name resolve inside the test network and its certificate verify against
    // the test CA, so the client goes through its normal name and TLS checks.
    TestNetwork net;
    net.hosts["proxy.example"] = {{*IpAddress::parse("192.0.2.20")}};
    net.ca_pem = ca_.cert_pem();
    set_test_network(net);
    root = fsys::canonical(home.path()).string() + "/tree";
    fsys::create_directories(root);
  }
  ~EmbedRun() override {
    set_test_network(std::nullopt);
    release_halt();
  }

  // A failed ASSERT here returns from this helper only, so the calling test goes on with the
  // failure recorded. Calling it again indexes the tree anew, which one test does in the middle of
  // a run.
  void index() {
    auto r = check_index_root(root, {});
    ASSERT_TRUE(r) << r.error().message;
  }

  // Builds new options for each run, because embed_chunks takes them over. The prefix limits the
  // run to the test's own tree.
  EmbedChunksOptions options(std::string token = "test-token") {
    EmbedChunksOptions o;
    o.proxy_base_url = base();
    o.bearer_token = SecretBytes(std::string_view(token));
    o.path_prefix = root;
    return o;
  }
  std::string base() const { return "https://proxy.example:" + std::to_string(server_.port()); }

  // What the stand-in answers for a request whose "input" is the key; a vector otherwise.
  void answer_for(const std::string& input, HttpResponse response) {
    // Answers are looked up while the server handles a request, so changes to the map are made
    // under the same mutex.
    std::lock_guard lock(mutex_);
    answers_[input] = std::move(response);
  }
  void on_request(std::function<void(const HttpRequest&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  std::int64_t with_vectors() {
    auto db = testing::open_index();
    return testing::count(db, "SELECT count(*) FROM chunks WHERE embedding_blob IS NOT NULL");
  }

  // Must stay declared before server_, whose initialiser takes its address: members are built in
  // declaration order.
  orrivel::testing::TestCa ca_;
  orrivel::testing::LoopbackServer server_;
  std::string root;

 private:
  // Chooses the response under the lock, then calls a copy of the hook after releasing it, so a
  // slow hook holds up no other lookup and may itself call answer_for. A body that does not parse
  // is no object and gets the default vector.
  HttpResponse answer(const HttpRequest& r) {
    std::function<void(const HttpRequest&)> hook;
    HttpResponse out = vector_answer({0.5, 1, -2});
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
      const auto body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.contains("input")) {
        auto it = answers_.find(body["input"].get<std::string>());
        if (it != answers_.end()) out = it->second;
      }
    }
    // Runs before the response is returned, so whatever the hook changes happens while the client
    // is still waiting.
    if (hook) hook(r);
    return out;
  }

  std::mutex mutex_;
  std::map<std::string, HttpResponse> answers_;
  std::function<void(const HttpRequest&)> hook_;
};

TEST_F(EmbedRun, OneExactRequestPerChunkAndTheVectorsStoredAsLittleEndianFloats) {
  orrivel::testing::write_file(root + "/a.txt", "alpha \"quoted\" text");
  index();
  EmbedChunksOptions o = options();
  // Trailing slashes must be dropped before the endpoint is added; otherwise the request target
  // checked below would start with extra ones.
  o.proxy_base_url = base() + "//";
  auto report = embed_chunks(std::move(o));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(serialize_embed_stats(*report),
            (json{{"files_considered", 1}, {"files_embedded", 1}, {"files_skipped_cached", 0},
                  {"files_skipped_no_content", 0}, {"files_skipped_too_large", 0}, {"files_failed", 0},
                  {"model", "openai/text-embedding-3-large"}, {"elapsed_ms", report->elapsed_ms}}));
  // The printed report leaves out the elapsed time, so equal runs print equal text.
  EXPECT_EQ(serialize_embed_report(*report),
            "{\n  \"files_considered\": 1,\n  \"files_embedded\": 1,\n  \"files_skipped_cached\": 0,\n"
            "  \"files_skipped_no_content\": 0,\n  \"files_skipped_too_large\": 0,\n  \"files_failed\": 0,\n"
            "  \"model\": \"openai/text-embedding-3-large\"\n}");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  // The body is compared byte for byte, which fixes the key order and the escaping of the quotes.
  EXPECT_EQ(requests[0].body, R"({"input":"alpha \"quoted\" text","model":"openai/text-embedding-3-large"})");
  // Keeps only the headers the librarian sets, in the order received. Those added by the HTTP
  // client, such as Host, may differ.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& [name, value] : requests[0].headers)
    if (name == "Authorization" || name == "Accept" || name == "X-Orrivel-Surface" || name == "Content-Type")
      ours.emplace_back(name, value);
  EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer test-token"},
                                                                   {"Accept", "application/json"},
                                                                   {"X-Orrivel-Surface", "embeddings"},
                                                                   {"Content-Type", "application/json"}}));

  auto db = testing::open_index();
  auto stmt = db.prepare("SELECT embedding_blob, embedding_model FROM chunks");
  ASSERT_TRUE(stmt && stmt->step().value_or(false));
  const std::vector<std::uint8_t> blob = stmt->column_blob(0);
  // Four bytes per float, lowest byte first: 0.5 is 0x3f000000, 1 is 0x3f800000 and -2 is
  // 0xc0000000.
  EXPECT_EQ(blob, (std::vector<std::uint8_t>{0, 0, 0, 0x3f, 0, 0, 0x80, 0x3f, 0, 0, 0, 0xc0}));
  EXPECT_EQ(stmt->column_text(1), "openai/text-embedding-3-large");

  // Embedded with this model: not selected again; another model selects it anew.
  auto again = embed_chunks(options());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->files_considered, 0u);
  EmbedChunksOptions other = options();
  other.model = "other/model";
  EXPECT_EQ(embed_chunks(std::move(other))->files_embedded, 1u);
}

TEST_F(EmbedRun, FailedRequestsAreCountedAndTheRunGoesOn) {
  std::string quoted(199, 'q');
  quoted += "\xc3\xa9";  // at offsets 199 and 200: the 200-byte cut would split it
  // 199 + 2 + 99 = 300 bytes, enough to make the error message shorten the body.
  const std::string not_json = quoted + std::string(99, 'z');
  ASSERT_EQ(not_json.size(), 300u);
  answer_for("status four oh one", {.status = 401, .body = "no"});
  // The error member counts by its presence: even null makes the answer a failure, although a
  // usable vector stands beside it.
  answer_for("error member text", {.body = R"({"error":null,"data":[{"embedding":[1]}]})"});
  answer_for("not json text", {.body = not_json});
  answer_for("string element text", vector_answer({1, "two"}));
  answer_for("good text", vector_answer({1.5}));
  // Each file holds exactly the text that answer_for uses as its key, so each chunk gets its own
  // prepared response.
  for (const char* input : {"status four oh one", "error member text", "not json text", "string element text", "good text"})
    orrivel::testing::write_file(root + "/" + std::string(input) + ".txt", input);
  orrivel::testing::write_file(root + "/gone.txt", "gone text");
  index();
  // Removed after indexing, so its chunk is still selected but the file can no longer be read. It
  // is counted as having no content, and no request is sent for it.
  fsys::remove(root + "/gone.txt");

  auto report = embed_chunks(options());
  ASSERT_TRUE(report) << report.error().message;
  // The counts add up: 4 failed, 1 without content and 1 embedded make 6, with 5 requests sent.
  EXPECT_EQ(report->files_considered, 6u);
  EXPECT_EQ(report->files_failed, 4u);
  EXPECT_EQ(report->files_skipped_no_content, 1u);
  EXPECT_EQ(report->files_embedded, 1u);
  EXPECT_EQ(server_.requests().size(), 5u);

  const SecretBytes token(std::string_view("t"));
  // A run only counts its failures, so the error texts are obtained by sending the same inputs
  // directly.
  auto message = [&](const std::string& input) {
    auto r = request_embedding(base(), token, "m", input);
    EXPECT_FALSE(r) << input;
    return r ? ErrorRecord{} : r.error();
  };
  EXPECT_EQ(message("status four oh one"), (ErrorRecord{"io_failed", "embedding proxy returned HTTP 401"}));
  EXPECT_EQ(message("error member text"), (ErrorRecord{"io_failed", "proxy returned error: null"}));
  const ErrorRecord bad_json = message("not json text");
  EXPECT_TRUE(bad_json.message.starts_with("invalid JSON in proxy response: ")) << bad_json.message;
  // Cutting at byte 200 would leave half of the two-byte character, so the excerpt stops before
  // it, at 199.
  EXPECT_TRUE(bad_json.message.ends_with("; body=" + std::string(199, 'q'))) << bad_json.message;
  EXPECT_EQ(message("string element text"), (ErrorRecord{"io_failed", "embedding contained non-numeric element"}));

  // An empty token fails every candidate before any request; the run itself succeeds.
  auto db = testing::open_index();
  // Clearing the vector alone makes a chunk a candidate again, even though its model name is still
  // stored.
  ASSERT_TRUE(db.execute("UPDATE chunks SET embedding_blob = NULL"));
  // Taken here because the direct requests above have added to the server's count.
  const std::size_t sent = server_.requests().size();
  auto empty = embed_chunks(options(""));
  ASSERT_TRUE(empty);
  // Five are the files still on disk; the removed one is not counted as failed.
  EXPECT_EQ(empty->files_failed, 5u);
  EXPECT_EQ(server_.requests().size(), sent);
  EXPECT_EQ(request_embedding(base(), SecretBytes(), "m", "x").error(),
            (ErrorRecord{"io_failed", "embedding bearer token is empty"}));
}

// The reader polls through its own connection while the run is going. Vectors written in more than
// one transaction could show up as a count between 0 and 40.
TEST_F(EmbedRun, AReaderSeesNoneOrAllOfARunsVectors) {
  for (int i = 0; i < 40; ++i) orrivel::testing::write_file(root + "/f" + std::to_string(i) + ".txt", "text " + std::to_string(i));
  index();
  std::atomic<bool> done{false};
  std::set<std::int64_t> seen;
  std::thread reader([&] {
    auto db = testing::open_index();
    while (!done) seen.insert(testing::count(db, "SELECT count(*) FROM chunks WHERE embedding_blob IS NOT NULL"));
  });
  auto report = embed_chunks(options());
  // The reader is stopped and joined before any ASSERT, because returning from the test with a
  // joinable thread would end the whole process.
  done = true;
  reader.join();
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->files_embedded, 40u);
  for (std::int64_t n : seen) EXPECT_TRUE(n == 0 || n == 40) << n;
  EXPECT_EQ(with_vectors(), 40);
}

TEST_F(EmbedRun, AHaltDuringAStalledRequestEndsTheRunWithNothingWritten) {
  orrivel::testing::write_file(root + "/a.txt", "first text");
  orrivel::testing::write_file(root + "/b.txt", "stalled text");
  index();
  answer_for("stalled text", {.never_answer = true});
  std::thread halter([this] {
    // Waits for the first request and then a little longer, so the run has time to reach the
    // stalled one even if the other file went first.
    if (server_.wait_for_requests(1, 20s)) {
      std::this_thread::sleep_for(100ms);
      engage_halt("test stop", false);
    }
  });
  const auto started = std::chrono::steady_clock::now();
  auto report = embed_chunks(options());
  halter.join();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), (ErrorRecord{"halted", "outbound operation cancelled by global halt"}));
  // The stalled request never gets an answer, so ending within this bound shows that the halt
  // itself broke off the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  // A vector already received for the other file must not be stored either: a halted run writes
  // nothing.
  EXPECT_EQ(with_vectors(), 0);
}

TEST_F(EmbedRun, ReindexingBetweenSelectionAndWriteLeavesTheNewChunkWithoutAVector) {
  orrivel::testing::write_file(root + "/a.txt", "old text");
  index();
  auto db = testing::open_index();
  const std::int64_t old_id = testing::count(db, "SELECT id FROM chunks");
  // The request goes out after the chunks are selected and before any vector is written, so the
  // hook reindexes exactly in that gap. The run must not hold the write lock while it waits for
  // the proxy, or this index() would be blocked.
  on_request([this](const HttpRequest&) {
    orrivel::testing::write_file(root + "/a.txt", "new and longer text");
    index();
  });
  auto report = embed_chunks(options());
  ASSERT_TRUE(report) << report.error().message;
  // The freed largest id is handed out again: the same id, another text.
  EXPECT_EQ(testing::count(db, "SELECT id FROM chunks WHERE content = 'new and longer text'"), old_id);
  // Since the id is the same again, matching on it alone would attach the old text's vector to the
  // new text. The write has to notice that the chunk has changed.
  EXPECT_EQ(report->files_embedded, 0u);
  EXPECT_EQ(with_vectors(), 0);
}

TEST_F(EmbedRun, PrefixesSelectByComponentAndTheRootSelectsEverything) {
  orrivel::testing::write_file(root + "/docs/a.txt", "in docs");
  orrivel::testing::write_file(root + "/docs2/b.txt", "beside docs");
  index();
  auto db = testing::open_index();
  // Inserted by hand, with a time far ahead, so that this protected path sorts before the other
  // rows when a limit applies.
  ASSERT_TRUE(db.execute("INSERT INTO chunks(file_id, path, display_name, ordinal, char_start, char_end, content, "
                         "content_sha, indexed_at) VALUES (999, ?1, '.env', 0, 0, 1, 'secret', 'x', 99999999999)",
                         {root + "/docs/.env"}));
  // A chunk with empty content has nothing to embed, so no prefix below may select it.
  ASSERT_TRUE(db.execute("INSERT INTO chunks(file_id, path, display_name, ordinal, char_start, char_end, content, "
                         "content_sha, indexed_at) VALUES (998, ?1, 'e', 0, 0, 0, '', 'x', 9)",
                         {root + "/docs/empty.txt"}));
  auto paths = [&](std::optional<std::string> prefix, std::uint64_t limit = 400) {
    std::set<std::string> out;
    auto c = chunk_embed_candidates(db, kDefaultEmbeddingModel, limit, prefix);
    EXPECT_TRUE(c) << c.error().message;
    for (const auto& x : *c) out.insert(x.path);
    return out;
  };
  // A plain text prefix would also match docs2. The protected and the empty row lie under docs too
  // and must both be missing.
  EXPECT_EQ(paths(root + "/docs"), (std::set<std::string>{root + "/docs/a.txt"}));
  // A prefix may also name a single file, which then selects its own chunks.
  EXPECT_EQ(paths(root + "/docs/a.txt"), (std::set<std::string>{root + "/docs/a.txt"}));
  EXPECT_EQ(paths("/"), (std::set<std::string>{root + "/docs/a.txt", root + "/docs2/b.txt"}));
  EXPECT_EQ(paths(std::nullopt).size(), 2u);
  EXPECT_EQ(paths(std::nullopt, 0).size(), 0u);
  // The protected row, the newest, is dropped after the limit: it takes its place and is not counted.
  EXPECT_EQ(paths(std::nullopt, 1).size(), 0u);
}

TEST_F(EmbedRun, BlobsCosineAndTheCommandLineQueries) {
  // Six bytes are not a whole number of four-byte floats, so the blob is refused rather than cut
  // short.
  EXPECT_FALSE(blob_to_embedding(std::string(6, '\0')));
  EXPECT_EQ(blob_to_embedding(""), std::vector<float>{});
  EXPECT_EQ(embedding_to_blob({}), "");
  const std::vector<float> v{0.1f, -3.5f, 1e-30f};
  EXPECT_EQ(embedding_to_blob(v).size(), 12u);
  // Compared exactly, without tolerance: storing a vector must not change a single bit of it.
  EXPECT_EQ(blob_to_embedding(embedding_to_blob(v)), v);

  // The longer vector is cut to the shorter one's length, and a zero or empty vector gives 0
  // instead of a division by zero. For {3,4} and {6,8} the product is 18 + 32 = 50 and the lengths
  // are 5 and 10, which gives 1.
  const struct {
    std::vector<float> a, b;
    float expected;
  } cases[] = {{{1, 0}, {0, 1}, 0.0f},
               {{1, 2, 3}, {1, 2}, 1.0f},
               {{0, 0}, {3, 4}, 0.0f},
               {{}, {1}, 0.0f},
               {{3, 4}, {6, 8}, 1.0f},
               {{1, 1}, {-1, -1}, -1.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.expected);
  // The surplus element must stay out of the length as well as the product. Counting the 3 in the
  // length would give about 0.6 instead of 1.
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 2, 3}, std::vector<float>{1, 2}),
            cosine_similarity(std::vector<float>{1, 2}, std::vector<float>{1, 2}));

  orrivel::testing::write_file(root + "/docs/a.md", "harbour survey");
  orrivel::testing::write_file(root + "/docs2/b.txt", "harbour \"notes\"");
  index();
  ASSERT_TRUE(embed_chunks(options()));
  auto db = testing::open_index();
  const std::string blob = embedding_to_blob({0.5f, 1.0f, -2.0f});
  // File vectors live in columns of their own, which embedding the chunks does not fill, so they
  // are set by hand under a separate model name.
  ASSERT_TRUE(db.execute("UPDATE files SET embedding_blob = ?1, embedding_model = 'm'",
                         {std::vector<std::uint8_t>(blob.begin(), blob.end())}));
  SearchOptions narrow;
  narrow.path_prefix = root + "/docs";
  // Extensions match without regard to case: "MD" has to find a.md.
  narrow.extensions = std::vector<std::string>{"MD"};
  auto semantic = semantic_candidates(db, "m", narrow);
  ASSERT_TRUE(semantic) << semantic.error().message;
  ASSERT_EQ(semantic->size(), 1u);
  EXPECT_EQ((*semantic)[0].path, root + "/docs/a.md");
  EXPECT_EQ((*semantic)[0].embedding_blob, blob);
  EXPECT_EQ(semantic_candidates(db, "m", {})->size(), 2u);
  EXPECT_EQ(semantic_candidates(db, "other", {})->size(), 0u);

  // The terms are alternatives. Each file holds only one of them, yet both are found.
  auto lexical = chunk_lexical_candidates(db, {"notes\"", "survey"}, std::nullopt);
  ASSERT_TRUE(lexical) << lexical.error().message;
  EXPECT_EQ(lexical->size(), 2u);  // a quote inside a term stays inside its phrase
  EXPECT_EQ(chunk_lexical_candidates(db, {"harbour"}, root + "/docs")->size(), 2u);  // docs2 too: a plain prefix
  auto vectors = chunk_embedding_candidates(db, kDefaultEmbeddingModel, root + "/docs2");
  ASSERT_TRUE(vectors);
  ASSERT_EQ(vectors->size(), 1u);
  EXPECT_EQ(blob_to_embedding((*vectors)[0].embedding_blob), (std::vector<float>{0.5f, 1.0f, -2.0f}));
  // The result holds an optional: the query can succeed without finding a chunk, so both levels
  // are checked before use.
  auto passage = read_chunk_passage(db, (*vectors)[0].id);
  ASSERT_TRUE(passage && *passage);
  EXPECT_EQ((**passage).content, "harbour \"notes\"");

  // The file-level runs: files whose content hash differs from the one last embedded.
  ASSERT_EQ(embed_candidates_query(db, 10)->size(), 2u);
  // Makes the stored hashes agree for one file, which takes it off the list. Both were listed
  // until now although their chunks have vectors, so embedding chunks does not mark a file as
  // embedded.
  ASSERT_TRUE(db.execute("UPDATE files SET embedded_content_sha = content_sha WHERE path = ?1", {root + "/docs/a.md"}));
  auto files = embed_candidates_query(db, 10);
  ASSERT_TRUE(files) << files.error().message;
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, root + "/docs2/b.txt");
  EXPECT_EQ(embed_candidates_query(db, 0)->size(), 0u);
  // The text is 14 bytes long, so it fits a limit of 100. Under a limit of 5 the answer is an
  // empty optional, neither an error nor a shortened text.
  EXPECT_EQ(**read_indexed_file(root + "/docs/a.md", 100), "harbour survey");
  EXPECT_EQ(*read_indexed_file(root + "/docs/a.md", 5), std::nullopt);
  // A bare file name has no directory part to open first, so it is refused before any file is
  // read.
  EXPECT_EQ(read_indexed_file("a.md", 100).error(), (ErrorRecord{"io_failed", "indexed path has no parent"}));
  EXPECT_EQ(open_indexed_file(root + "/docs/missing.md").error().kind, "io_failed");
  EXPECT_TRUE(open_indexed_file(root + "/docs2/b.txt"));

  ASSERT_TRUE(db.execute("INSERT INTO indexed_roots(path, indexed_at) VALUES ('/older', 1)"));
  // The root indexed just now comes before the one stamped 1: the status listing puts the newest
  // first.
  EXPECT_EQ(*indexed_roots(db, RootsListing::status), (std::vector<std::string>{root, "/older"}));
  // Done last because nothing that needs the table works afterwards. Each listing puts its own
  // prefix on the error, which shows the caller which one failed.
  ASSERT_TRUE(db.exec("DROP TABLE indexed_roots"));
  EXPECT_TRUE(indexed_roots(db, RootsListing::reindex).error().message.starts_with("roots prep: "));
  EXPECT_TRUE(indexed_roots(db, RootsListing::status).error().message.starts_with("status roots: "));
}

}  // namespace
}  // namespace orrivel::librarian::embed_testing
