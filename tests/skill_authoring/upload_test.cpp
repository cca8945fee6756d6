// The candidate upload: the real curl against a loopback HTTPS service under a test CA, stand-in
// curls for what a real one cannot be made to do, and the in-process clock for the cadence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "bridge/clock.h"
#include "bridge/skills.h"
#include "skill_fixtures.h"
#include "support/loopback_server.h"

namespace orrivel::skills {
namespace {

using namespace skill_authoring::testing_support;
using orrivel::testing::FakeAnswer;
using orrivel::testing::FakeProgram;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using Json = nlohmann::json;
using orrivel::testing::write_file;
using skill_authoring::ProposeCandidateArgs;

// Like the submission fixture, it relies on member order: the CA comes before the server that
// points to it and before the variable that names its file. No endpoint variable is set, because
// the URL travels in the arguments of each proposal.
struct Upload : TempHomeTest {
  stdfs::path skills = home.state_dir() / "skills";
  stdfs::path settings = skills / "settings.json";
  orrivel::testing::TestCa ca;
  orrivel::testing::LoopbackServer server{{.tls = &ca}};
  ScopedEnv bundle{"CURL_CA_BUNDLE", ca.cert_file().string()};
  ScopedEnv proxy1{"https_proxy", std::nullopt}, proxy2{"HTTPS_PROXY", std::nullopt}, proxy3{"ALL_PROXY", std::nullopt},
      proxy4{"all_proxy", std::nullopt};

  // Sets the reply for the requests that follow. The lambda copies status, body and delay, since
  // it runs after this function has returned; the delay comes before the headers, so the client
  // sees nothing until it is over.
  void answer(int status, std::string body, std::chrono::milliseconds delay = {}) {
    server.set_handler([=](const orrivel::testing::HttpRequest&) {
      orrivel::testing::HttpResponse response;
      response.status = status;
      response.body = body;
      response.delay_before_headers = delay;
      return response;
    });
  }
  // Builds a complete proposal and then lays the extra keys over it. For example,
  // candidate({{"ingestUrl", url}}) swaps the URL and keeps the other four values, while
  // allowedTools is added as a new key.
  Json candidate(Json extra = Json::object()) {
    Json args = {{"kind", "skill"},
                 {"name", "tidy"},
                 {"description", "tidies"},
                 {"content", "# tidy\n"},
                 {"ingestUrl", server.url("/ingest")}};
    for (const auto& [key, value] : extra.items()) args[key] = value;
    return {{"args", args}};
  }
  // Parses without exceptions: broken JSON gives a discarded value, and the test's own checks then
  // fail.
  Json stored_settings() { return Json::parse(read_file(settings), nullptr, false); }
};

// Follows a first proposal in a fresh home: the answer, the minted source id, the request, and the
// settings file it leaves. The second half shows that the recorded time blocks the next proposal.
TEST_F(Upload, AnAcceptedProposalIsSentAndRecorded) {
  answer(201, "{\"action\":\"ship\",\"submissionId\":\"sub-1\"}");
  Answer a = invoke("skills_propose_candidate", candidate());
  EXPECT_EQ(a.raw, "{\"action\":\"ship\",\"submissionId\":\"sub-1\",\"findings\":null,\"error\":null}");
  // The id is read from disk and then expected in the body, which shows that the id sent is the
  // one stored.
  const std::string id = Json::parse(read_file(skills / "source-id.json"))["sourceUserId"];
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/ingest");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  // Object keys are sorted and allowedTools defaults to an empty list. The ingest URL is used for
  // the request but is not part of the body.
  EXPECT_EQ(requests[0].body, "{\"allowedTools\":[],\"appVersion\":\"0.2.76\",\"content\":\"# tidy\\n\",\"description\":"
                              "\"tidies\",\"kind\":\"skill\",\"name\":\"tidy\",\"sourceUserId\":\"" + id + "\"}");
  Json s = stored_settings();
  // No settings file existed before the call, so these are the defaults, written out along with
  // the new proposal time.
  EXPECT_EQ(s["shareEnabled"], true);
  EXPECT_EQ(s["shareConsentedAt"], nullptr);
  EXPECT_EQ(s["disclosureSeen"], false);
  ASSERT_TRUE(s["lastProposalAt"].is_string());
  // The length of a UTC time to the second, such as 2026-01-01T00:00:00Z.
  EXPECT_EQ(s["lastProposalAt"].get<std::string>().size(), 20u);

  // Inside the window nothing is sent; the given tools go in their order.
  a = invoke("skills_propose_candidate", candidate({{"allowedTools", {"b", "a"}}}));
  EXPECT_EQ(a.raw, "{\"action\":\"skipped_cadence\",\"submissionId\":null,\"findings\":null,\"error\":null}");
  EXPECT_EQ(server.requests().size(), 1u);
  // Dropping the settings file drops the proposal time with it, which opens the window again. The
  // source id is kept in a file of its own and stays.
  std::remove(settings.c_str());
  invoke("skills_propose_candidate", candidate({{"allowedTools", {"b", "a"}}}));
  ASSERT_EQ(server.requests().size(), 2u);
  // Sorting applies to object keys and not to arrays: b stays before a.
  EXPECT_TRUE(server.requests()[1].body.starts_with("{\"allowedTools\":[\"b\",\"a\"],")) << server.requests()[1].body;
}

// The reply is parsed before its status is judged: the empty body with a 500 gives a JSON error,
// not "ingest http 500". For JSON replies, a missing action or a reply that is no object becomes
// "unknown", a submissionId that is not a string becomes null, and findings keep their own key
// order.
TEST_F(Upload, RepliesDecideTheOutcomeAndOnlyA2xxShipOrDropRecords) {
  struct Case {
    int status;
    std::string body;
    std::string outcome;  // the answer, or the start of the error message
    bool recorded;
  } cases[] = {
      {500, "{\"action\":\"ship\"}", "{\"action\":\"ship\",\"submissionId\":null,\"findings\":null,\"error\":\"ingest http 500\"}", false},
      {200, "{\"action\":\"drop\",\"findings\":{\"z\":1,\"a\":[2]}}",
       "{\"action\":\"drop\",\"submissionId\":null,\"findings\":{\"z\":1,\"a\":[2]},\"error\":null}", true},
      {202, "{\"action\":\"review\",\"submissionId\":7}", "{\"action\":\"review\",\"submissionId\":null,\"findings\":null,\"error\":null}", false},
      {200, " {\"submissionId\":\"s\"} ", "{\"action\":\"unknown\",\"submissionId\":\"s\",\"findings\":null,\"error\":null}", false},
      {200, "[{\"action\":\"ship\"}]", "{\"action\":\"unknown\",\"submissionId\":null,\"findings\":null,\"error\":null}", false},
      {404, "\"gone\"", "{\"action\":\"unknown\",\"submissionId\":null,\"findings\":null,\"error\":\"ingest http 404\"}", false},
      {200, "<html>ok</html>", "{\"kind\":\"network\",\"message\":\"ingest response not json: expected value", false},
      {500, "", "{\"kind\":\"network\",\"message\":\"ingest response not json: EOF while parsing", false},
  };
  for (const Case& c : cases) {
    // Has no proposal time, so the window is open for each case. It also gives exact bytes to
    // compare with when nothing should be recorded.
    write_file(settings, "{\"disclosureSeen\":true}");
    answer(c.status, c.body);
    Answer a = invoke("skills_propose_candidate", candidate());
    EXPECT_TRUE(a.raw.starts_with(c.outcome)) << c.status << " " << c.body << " -> " << a.raw;
    // Recording needs both a 2xx status and an action of ship or drop. The 500 with "ship" and the
    // 202 with "review" each meet one of the two and leave the file as it was.
    if (c.recorded) EXPECT_TRUE(stored_settings()["lastProposalAt"].is_string()) << c.body;
    else EXPECT_EQ(read_file(settings), "{\"disclosureSeen\":true}") << c.body;
  }
}

TEST_F(Upload, SharingOffSendsNothingAndMintsNothing) {
  FakeProgram curl("curl");
  // The last proposal is decades old, so the cadence window cannot be what stops this call; the
  // switched-off sharing is.
  write_file(settings, "{\"shareEnabled\":false,\"lastProposalAt\":\"2000-01-01T00:00:00Z\"}");
  Answer a = invoke("skills_propose_candidate", candidate());
  EXPECT_EQ(a.raw, "{\"action\":\"skipped_disabled\",\"submissionId\":null,\"findings\":null,\"error\":null}");
  EXPECT_EQ(curl.call_count(), 0u);
  EXPECT_FALSE(stdfs::exists(skills / "source-id.json"));
}

// curl appends the status to its output after a marker, and the tool splits it off again. Output
// without a marker, or with a number that cannot be read, counts as status 0 and so as an HTTP
// error. A plus sign and surrounding spaces are accepted, while 65536, one more than 16 bits can
// hold, is not.
TEST_F(Upload, TheStatusComesFromTheLastMarkerAndCurlIsHeldToHttps) {
  FakeProgram curl("curl");
  struct Case {
    std::string out;
    std::string error;
  } cases[] = {
      {"{\"action\":\"ship\"}", "\"ingest http 0\""},
      {"{\"action\":\"x\"}\n__HTTP_STATUS__: +201 ", "null"},
      {"{\"action\":\"x\"}\n__HTTP_STATUS__:65536", "\"ingest http 0\""},
      {"{\"action\":\"x\"}\n__HTTP_STATUS__:", "\"ingest http 0\""},
  };
  // None of these replies records a proposal: "ship" comes with status 0, and "x" is neither ship
  // nor drop. The window therefore stays open and each case gets as far as curl.
  for (const Case& c : cases) {
    curl.answer({.stdout_text = c.out});
    Answer a = invoke("skills_propose_candidate", candidate({{"ingestUrl", "https://ingest.example/in"}}));
    EXPECT_TRUE(a.raw.ends_with(",\"error\":" + c.error + "}")) << c.out << " -> " << a.raw;
  }
  ASSERT_GE(curl.call_count(), 1u);
  // There is no --fail, because the body of an error reply is still read. The -w text puts the
  // status on a line of its own after the body, --proto =https limits the protocols curl may
  // speak, and --url takes the next argument as a URL even if it begins with a dash.
  const std::vector<std::string> argv = {"-sS", "-X", "POST", "-H", "Content-Type: application/json", "-w",
                                         "\n__HTTP_STATUS__:%{http_code}", "--max-time", "15", "--data-binary", "@-",
                                         "--proto", "=https", "--globoff", "--url", "https://ingest.example/in"};
  EXPECT_EQ(curl.calls()[0].args, argv);
  EXPECT_TRUE(curl.calls()[0].stdin_bytes.starts_with("{\"allowedTools\":[],\"appVersion\":"));

  // The message quotes curl's error text with the spaces and the newline trimmed from both ends.
  curl.answer({.stderr_text = "  curl: (6) no host \n", .exit_code = 6});
  EXPECT_EQ(invoke("skills_propose_candidate", candidate()).raw,
            "{\"kind\":\"network\",\"message\":\"curl exit Some(6): curl: (6) no host\"}");
  // Killed by a signal, so there is no exit code to report and the message says None.
  curl.answer({.kill_signal = 9});
  EXPECT_TRUE(invoke("skills_propose_candidate", candidate()).raw.starts_with(
      "{\"kind\":\"network\",\"message\":\"curl exit None: "));
}

// The real curl would read a local file back as the reply, post the source id to a plain listener
// or speak another protocol; none of these URLs reaches it, and no source id is minted for them.
TEST_F(Upload, AnIngestUrlOtherThanHttpsIsRefusedBeforeAnythingIsMinted) {
  // Speaks HTTP without TLS, and would answer "ship" if a request did get through.
  orrivel::testing::LoopbackServer plain{{}};
  plain.set_handler([](const orrivel::testing::HttpRequest&) {
    orrivel::testing::HttpResponse response;
    response.body = "{\"action\":\"ship\"}";
    return response;
  });
  const stdfs::path local = home.path() / "local.json";
  write_file(local, "{\"findings\":\"local bytes\"}");
  const std::string https = server.url("/ingest");
  const std::string refused[] = {
      "file://" + local.string(),
      plain.url("/ingest"),
      "dict://127.0.0.1:" + std::to_string(plain.port()) + "/d:x",
      "HTTP://" + plain.url("/ingest").substr(7),
      "-K/etc/passwd",
  };
  for (const std::string& url : refused) {
    Answer a = invoke("skills_propose_candidate", candidate({{"ingestUrl", url}}));
    EXPECT_EQ(a.raw, "{\"kind\":\"invalid\",\"message\":\"ingestUrl must be an https:// URL\"}") << url;
  }
  // Neither server saw so much as a connection, so the refusal comes before curl has contacted
  // anything.
  EXPECT_EQ(plain.connections(), 0u);
  EXPECT_EQ(server.connections(), 0u);
  EXPECT_FALSE(stdfs::exists(skills / "source-id.json"));

  answer(200, "{\"action\":\"hold\"}");
  Answer upper = invoke("skills_propose_candidate", candidate({{"ingestUrl", "HTTPS://" + https.substr(8)}}));
  EXPECT_EQ(upper.raw, "{\"action\":\"hold\",\"submissionId\":null,\"findings\":null,\"error\":null}");
  EXPECT_EQ(server.requests().size(), 1u);
}

// Braces and brackets are curl's URL patterns: each would post the candidate to every expansion.
TEST_F(Upload, AnIngestUrlWithCurlsPatternsIsOneLiteralPost) {
  answer(201, "{\"action\":\"ship\",\"submissionId\":\"sub-1\"}");
  // Expanded by curl, the first target would become three requests and the second a hundred
  // thousand.
  for (const std::string target : {"/g{a,b,c}", "/r[1-100000]"}) {
    // Each accepted "ship" records a proposal time, which would make the next round skip.
    std::remove(settings.c_str());
    // The server keeps the requests of earlier rounds, so each round looks at those added after
    // this count.
    const std::size_t before = server.requests().size();
    Answer a = invoke("skills_propose_candidate", candidate({{"ingestUrl", server.url(target)}}));
    EXPECT_EQ(a.raw, "{\"action\":\"ship\",\"submissionId\":\"sub-1\",\"findings\":null,\"error\":null}") << target;
    const auto requests = server.requests();
    EXPECT_EQ(requests.size() - before, 1u) << target;
    // Also checks the target, since a single request to one expansion, such as /ga, would satisfy
    // the count above.
    EXPECT_EQ(std::count_if(requests.begin() + static_cast<std::ptrdiff_t>(before), requests.end(),
                            [&](const auto& r) { return r.method == "POST" && r.target == target; }),
              1)
        << target;
  }
}

TEST_F(Upload, NoCurlOnThePathIsASpawnFailure) {
  // The search path is now the temporary home alone, which holds no curl. The failure comes from
  // starting the program, so the message has no exit code.
  ScopedEnv path{"PATH", home.path().string()};
  Answer a = invoke("skills_propose_candidate", candidate());
  EXPECT_EQ(a.value["kind"], "network") << a.raw;
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("curl spawn: ")) << a.raw;
}

TEST_F(Upload, AStalledServiceEndsAtCurlsTimeLimit) {
  // The reply is held back for 20 seconds, longer than the 15 that curl is given by --max-time.
  answer(200, "{}", std::chrono::seconds(20));
  const auto start = std::chrono::steady_clock::now();
  Answer a = invoke("skills_propose_candidate", candidate());
  // Exit code 28 is curl's own timeout, which shows that curl gave up by itself and did not
  // receive the late reply.
  EXPECT_TRUE(a.raw.starts_with("{\"kind\":\"network\",\"message\":\"curl exit Some(28): ")) << a.raw;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(28));
}

// ---- In process, with a fixed clock ----

ProposeCandidateArgs in_process_candidate(std::string url) {
  // The same proposal that candidate() builds as JSON, for tests that call the upload function
  // directly and can pass it a time.
  ProposeCandidateArgs args;
  args.kind = "skill";
  args.name = "tidy";
  args.description = "tidies";
  args.content = "# tidy\n";
  args.ingestUrl = std::move(url);
  return args;
}

// Seven days are 7 * 86,400 = 604,800 seconds. One second less still skips and exactly that many
// sends. A stored time that lies an hour ahead of the clock skips too.
TEST_F(Upload, TheCadenceWindowIsSevenDaysToTheSecond) {
  answer(200, "{\"action\":\"hold\"}");
  const std::int64_t proposed = 1'767'225'600;  // 2026-01-01T00:00:00Z
  write_file(settings, "{\"lastProposalAt\":\"2026-01-01T00:00:00Z\"}");
  struct Case {
    std::int64_t now;
    const char* action;
  } cases[] = {{proposed + 604'799, "skipped_cadence"}, {proposed + 604'800, "hold"}, {proposed - 3'600, "skipped_cadence"}};
  // The reply is "hold", which records nothing, so the stored time stays the same for all three
  // cases.
  for (const Case& c : cases) {
    auto outcome = upload_skill_candidate(in_process_candidate(server.url("/ingest")), c.now);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->action, c.action) << c.now - proposed;
  }
  // Two cases skip before any request, which leaves the middle one.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(UploadCadence, TheProposalTimeIsReadByBytePosition) {
  const std::int64_t now = 1'767'225'600 + 60;  // a minute after 2026-01-01T00:00:00Z
  struct Case {
    // A missing or unreadable time does not skip, so a damaged settings file cannot block
    // proposals for good.
    std::optional<std::string> stored;
    bool skips;
  } cases[] = {
      {std::nullopt, false},
      {"2026-01-01", false},                  // a date alone is too short
      {"2026-xx-01T00:00:00Z", false},        // a month that is no number
      {"2026/01/01 00:00:00!", true},         // other separators, any last byte
      {"2026-01-01T00:00:00.123Z", true},     // more after byte 19 is not read
      {"+026-01-01T00:00:00Z", false},        // year 26: long past
      {"2026-01-01T00:02:00Z", true},         // in the future
      {"2025-12-25T00:01:00Z", false},        // exactly 604,800 s before now
      {"2025-12-25T00:01:01Z", true},         // 604,799 s
      {"2026-01-01T00:00:0\xc3\xa9", false},  // a field cut inside a character
  };
  for (const Case& c : cases) EXPECT_EQ(cadence_skips(c.stored, now), c.skips) << c.stored.value_or("(null)");
}

// The settings are changed while the upload waits for its reply, and both writes must survive: the
// user's switches and the upload's proposal time.
TEST_F(Upload, ASettingsChangeDuringTheRequestIsKept) {
  answer(201, "{\"action\":\"ship\"}", std::chrono::milliseconds(1500));
  std::optional<Result<CandidateUploadOutcome>> outcome;
  std::thread upload([&] { outcome = upload_skill_candidate(in_process_candidate(server.url("/ingest"))); });
  // By now the upload has found sharing switched on and has sent its request. Turning sharing off
  // sooner could make it skip.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
  auto changed = skills_settings_set({.shareEnabled = false, .disclosureSeen = true, .markConsented = true});
  // Joined before the assertions, because a failed one leaves the function and destroying a thread
  // that is still joinable ends the program.
  upload.join();
  ASSERT_TRUE(changed) << changed.error().message;
  ASSERT_TRUE(outcome && *outcome) << (outcome ? (*outcome).error().message : "no outcome");
  auto stored = read_skill_settings();
  ASSERT_TRUE(stored) << stored.error().message;
  // Saving the settings as they were read before the request would switch sharing on again here.
  EXPECT_FALSE(stored->shareEnabled);
  EXPECT_TRUE(stored->disclosureSeen);
  EXPECT_EQ(stored->shareConsentedAt, changed->shareConsentedAt);
  EXPECT_TRUE(stored->lastProposalAt.has_value());
}

TEST_F(Upload, TwoFirstCallsMintOneId) {
  // Sized before the threads start and not resized later, so each thread writes to its own element
  // without a lock.
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < ids.size(); ++i)
    threads.emplace_back([&, i] {
      auto record = ensure_source_id();
      // A failed call leaves its element empty. The comparison catches that when some calls fail,
      // and the length check catches it when all of them do.
      if (record) ids[i] = record->sourceUserId;
    });
  for (auto& t : threads) t.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(ids[0].size(), 26u);
}

}  // namespace
}  // namespace orrivel::skills
