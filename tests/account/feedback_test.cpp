/*
 * Exercises submit_feedback from its field checks down to the curl process it starts and the
 * errors that replies turn into. Three tests use a scripted curl and inspect its arguments, stdin
 * and status output; three more let the real curl talk to a TLS server on the loopback interface;
 * the last one goes through the invoke driver. The fixtures steer the code through environment
 * variables, which belong to the whole process, so they are set as members before a test body runs
 * and restored when the fixture goes away. Several tests finish by checking which reply files
 * remain in the temporary directory.
 */
#include "bridge/feedback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/billing.h"
#include "bridge/runtime.h"
#include "lib/core/commands.h"
#include "bridge/text.h"
#include "support/fake_program.h"
#include "support/loopback_server.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeProgram;
using testing::ScopedEnv;

std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// A private HOME and temporary directory, and the service origin pointed at a test host.
struct FeedbackTest : ::testing::Test {
  // Members initialise in declaration order, and each of the next two needs the one before it: tmp
  // is built from home, and tmpdir from tmp.
  testing::TempHome home;
  stdfs::path tmp = home.path() / "tmp";
  // The comma expression creates the directory first and then yields its path as the value. The
  // parentheses keep it a single initialiser; without them the braces would pass one more
  // argument.
  ScopedEnv tmpdir{"TMPDIR", (stdfs::create_directories(tmp), tmp.string())};
  ScopedEnv origin{std::string(kServiceOriginVariable), "https://feedback.test"};

  // Reply files left in the temporary directory (the fixtures keep their own files there too).
  std::vector<stdfs::path> leftovers() const {
    // Directory iteration has no defined order, so compare this list as a whole only when at most
    // one entry is expected.
    std::vector<stdfs::path> out;
    for (const auto& entry : stdfs::directory_iterator(tmp))
      if (entry.path().filename().string().starts_with("orrivel-feedback")) out.push_back(entry.path());
    return out;
  }
};

TEST_F(FeedbackTest, FieldChecksInOrder) {
  FakeProgram curl("curl", FakeAnswer{.stdout_text = "201"});
  // Seven cases are sent and seven refused. Kind is checked before title and title before body, so
  // three empty fields report only the kind. The title limit applies after trimming: 100 letters
  // with two spaces on each side pass, though the raw string has 104. Limits count characters, so
  // 4000 two-byte letters pass as a body while 4001 plain ones don't. A no-break space counts as
  // blank.
  struct Case {
    SubmitFeedbackArgs args;
    std::optional<std::string> refusal;  // none: accepted and sent
    // The kind expected in the JSON, after trimming and lower-casing: "\tFEATURE\n" goes out as
    // "feature".
    std::string sent_kind = "bug";
  } cases[] = {
      {{" Bug ", "t", "b"}, std::nullopt},
      {{"\tFEATURE\n", "t", "b"}, std::nullopt, "feature"},
      {{"enhancement", "t", "b"}, std::nullopt, "enhancement"},
      {{"bugs", "t", "b"}, "kind: must be bug, feature, enhancement, or other"},
      {{"", "", ""}, "kind: must be bug, feature, enhancement, or other"},
      {{"bug", repeat("a", 100), "b"}, std::nullopt},
      {{"bug", repeat("\u00e9", 100), "b"}, std::nullopt},
      {{"bug", "  " + repeat("a", 100) + "  ", "b"}, std::nullopt},
      {{"bug", repeat("a", 101), "b"}, "title: max 100 characters"},
      {{"bug", " \u00a0 ", "b"}, "title: required"},
      {{"bug", "t", ""}, "body: required"},
      {{"bug", "", ""}, "title: required"},
      {{"bug", "t", repeat("\u00e9", 4000)}, std::nullopt},
      {{"bug", "t", repeat("x", 4001)}, "body: max 4000 characters"},
  };
  // Running total of accepted cases. It grows only when a submission should have reached curl, so
  // a refused case can be compared with the unchanged total.
  std::size_t sent = 0;
  for (const Case& c : cases) {
    auto result = submit_feedback(c.args);
    // Even accepted cases end in an error here, because the fake prints status 201 but supplies no
    // reply body to parse. The kind of error is what separates the two groups.
    ASSERT_FALSE(result);
    if (c.refusal) {
      EXPECT_EQ(result.error(), error_of_kind("invalid_input", *c.refusal)) << c.args.title;
      // A refusal has to come before any process is started.
      EXPECT_EQ(curl.call_count(), sent);
      continue;
    }
    // Accepted: curl ran, and its empty 2xx reply is a malformed response.
    ASSERT_EQ(curl.call_count(), ++sent) << c.args.kind;
    EXPECT_EQ(result.error(),
              error_of_kind("network_failed",
                            "couldn't reach the feedback service: malformed server response: EOF while parsing a value "
                            "at line 1 column 0. Try again in a minute."));
    // The fake records what it read on stdin; the latest call belongs to the current case.
    auto body = nlohmann::json::parse(curl.calls().back().stdin_bytes);
    EXPECT_EQ(body["kind"], c.sent_kind);
    EXPECT_EQ(body["title"], std::string(text::trim(c.args.title)));
  }
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FeedbackTest, ArgvBodyOnStdinAndAPrivateReplyFile) {
  FakeProgram curl("curl", FakeAnswer{.stdout_text = "201"});
  (void)submit_feedback({"bug", "  Crash on start ", "\n It crashed. \n", " me@example.test ", "t-7"});
  (void)submit_feedback({"other", "t", "b"});
  // Must hold before calls[0] and calls[1] are used below.
  ASSERT_EQ(curl.call_count(), 2u);
  const auto calls = curl.calls();

  const std::vector<std::string>& args = calls[0].args;
  // Guards the fixed index that follows: the reply path is element 10, right after "-o".
  ASSERT_EQ(args.size(), 15u);
  const stdfs::path reply = args[10];
  // The reply path is the one argument that varies, so it is taken from the call itself and judged
  // separately. With -o the body goes to that file, which leaves stdout to the status code printed
  // by -w. "@-" makes curl read the request body from stdin, and --globoff stops it from treating
  // brackets or braces in the URL as patterns.
  EXPECT_EQ(args, (std::vector<std::string>{"-sS", "-X", "POST", "-H", "Content-Type: application/json", "--max-time",
                                            "15", "--data-binary", "@-", "-o", reply.string(), "-w", "%{http_code}",
                                            "--globoff", "https://feedback.test/api/orrivel/feedback"}));
  EXPECT_EQ(reply.parent_path(), tmp);
  EXPECT_TRUE(reply.filename().string().starts_with("orrivel-feedback-response.")) << reply;
  // A fixed name would be predictable and shared by concurrent runs, so the name must carry
  // something more.
  EXPECT_NE(reply.filename(), "orrivel-feedback-response.json");
  EXPECT_NE(calls[1].args[10], reply.string());  // every submission has its own file
  EXPECT_TRUE(leftovers().empty());             // and it is gone afterwards

  // Title and body are trimmed but the contact keeps its surrounding spaces. Keys come out in
  // alphabetical order, which makes an exact text comparison possible.
  EXPECT_EQ(calls[0].stdin_bytes,
            R"({"appVersion":"0.2.76","body":"It crashed.","contact":" me@example.test ","kind":"bug",)"
            R"("osVersion":"non-macos","tenantId":"t-7","title":"Crash on start"})");
  // An absent contact or tenant is sent as null and not left out.
  EXPECT_EQ(calls[1].stdin_bytes,
            R"({"appVersion":"0.2.76","body":"b","contact":null,"kind":"other","osVersion":"non-macos",)"
            R"("tenantId":null,"title":"t"})");
  // Command lines can be visible to other processes on the machine, so the user's text may travel
  // on stdin only.
  for (const std::string& arg : args) EXPECT_EQ(arg.find("crashed"), std::string::npos);
}

TEST_F(FeedbackTest, StatusOutputAndCurlFailures) {
  // Starts without a scripted answer; the loop sets a new one before each submission.
  FakeProgram curl("curl");
  const SubmitFeedbackArgs args{"bug", "t", "b"};
  // The fake's stdout stands for what -w prints. Text that doesn't give a usable status counts as
  // 0: empty, letters, a negative number, or 70000, which is reported as 0 and not as some wrapped
  // value. Surrounding whitespace and a leading plus are accepted, so " 404\n" is 404. When curl
  // itself fails, its trimmed stderr goes into the message, with Some(28) for an exit code and
  // None for death by signal.
  struct Case {
    FakeAnswer answer;
    ErrorRecord error;
  } cases[] = {
      {{.stdout_text = ""}, {"unexpected_status", "feedback service returned HTTP 0: "}},
      {{.stdout_text = "abc"}, {"unexpected_status", "feedback service returned HTTP 0: "}},
      {{.stdout_text = "70000"}, {"unexpected_status", "feedback service returned HTTP 0: "}},
      {{.stdout_text = "-404"}, {"unexpected_status", "feedback service returned HTTP 0: "}},
      {{.stdout_text = " 404\n"}, {"client_error", "feedback service returned HTTP 404: "}},
      {{.stdout_text = "+429"}, {"rate_limited", "feedback service returned HTTP 429: "}},
      {{.stdout_text = "+201"},
       {"network_failed", "couldn't reach the feedback service: malformed server response: EOF while parsing a value "
                          "at line 1 column 0. Try again in a minute."}},
      {{.stderr_text = "curl: (28) Operation timed out\n", .exit_code = 28},
       {"network_failed",
        "couldn't reach the feedback service: curl exit Some(28): curl: (28) Operation timed out. Try again in a minute."}},
      {{.stderr_text = "x", .kill_signal = 9},
       {"network_failed", "couldn't reach the feedback service: curl exit None: x. Try again in a minute."}},
  };
  for (const Case& c : cases) {
    curl.answer(c.answer);
    auto result = submit_feedback(args);
    ASSERT_FALSE(result) << c.answer.stdout_text;
    EXPECT_EQ(result.error(), c.error) << c.answer.stdout_text;
  }
  // Points the search path at a directory this test never creates, so that starting curl fails, as
  // opposed to curl running and returning an error.
  ScopedEnv path("PATH", (home.path() / "empty-bin").string());
  auto missing = submit_feedback(args);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "network_failed");
  // Only the prefix is compared, since the rest describes the system's own spawn error.
  EXPECT_TRUE(missing.error().message.starts_with("couldn't reach the feedback service: curl spawn: "))
      << missing.error().message;
  EXPECT_TRUE(leftovers().empty());
}

// The real curl against a loopback HTTPS service.
struct FeedbackLoopbackTest : FeedbackTest {
  // Declared before the server, which keeps a pointer to it and so must be destroyed first.
  testing::TestCa ca;
  testing::LoopbackServer server{{.tls = &ca}};
  // curl reads this variable for its trusted certificates; without it the handshake with the test
  // server would be rejected.
  ScopedEnv bundle{"CURL_CA_BUNDLE", ca.cert_file().string()};
  // curl honours these variables, so a proxy configured on the developer's machine could otherwise
  // receive the loopback requests.
  ScopedEnv proxy1{"https_proxy", std::nullopt}, proxy2{"HTTPS_PROXY", std::nullopt}, proxy3{"ALL_PROXY", std::nullopt},
      proxy4{"all_proxy", std::nullopt};
  // Replaces the origin set by the base fixture. Derived members are built after the base ones, so
  // this value is in force during the test, and it is undone first.
  ScopedEnv loopback_origin{std::string(kServiceOriginVariable), server.url("")};

  // The handler runs later, on a request, so it captures status and body by value; references
  // would dangle once this function returned.
  void answer(int status, std::string body) {
    server.set_handler([status, body](const testing::HttpRequest&) {
      testing::HttpResponse response;
      response.status = status;
      response.body = body;
      return response;
    });
  }
};

TEST_F(FeedbackLoopbackTest, ServiceAnswers) {
  const SubmitFeedbackArgs args{"feature", "A title", "A body", std::nullopt, "t-1"};
  struct Received {
    std::string feedback_id, saved_at;
  };
  // With a 2xx status, valid JSON is enough for a receipt. A field that is missing or not a string
  // becomes empty, even when the whole reply is an array, and unknown keys are ignored.
  const std::pair<std::string, Received> receipts[] = {
      {R"({"feedbackId":"f1","savedAt":"t1","extra":true})", {"f1", "t1"}},
      {R"({})", {"", ""}},
      {R"({"feedbackId":1,"savedAt":null})", {"", ""}},
      {R"([1,2])", {"", ""}},
  };
  for (const auto& [body, expected] : receipts) {
    answer(201, body);
    auto receipt = submit_feedback(args);
    ASSERT_TRUE(receipt) << receipt.error().message;
    EXPECT_EQ(receipt->feedback_id, expected.feedback_id) << body;
    EXPECT_EQ(receipt->saved_at, expected.saved_at) << body;
  }

  // The reply has 1000 characters in 2000 bytes, and the 503 case expects exactly 500 characters
  // back. A cut by bytes would keep only 250 of these letters.
  const std::string long_reply = repeat("\u00e9", 1000);
  // The status decides the error kind, and the start of the body becomes part of the message. The
  // 302 case shows that redirects are reported and not followed. The 200 case passes the status
  // check and fails only when the body is parsed.
  struct Failure {
    int status;
    std::string body;
    ErrorRecord error;
  } failures[] = {
      {429, "slow down", {"rate_limited", "feedback service returned HTTP 429: slow down"}},
      {404, "nope", {"client_error", "feedback service returned HTTP 404: nope"}},
      {503, long_reply, {"server_error", "feedback service returned HTTP 503: " + repeat("\u00e9", 500)}},
      {302, "", {"unexpected_status", "feedback service returned HTTP 302: "}},
      {200, "<html>", {"network_failed", "couldn't reach the feedback service: malformed server response: expected value "
                                         "at line 1 column 1. Try again in a minute."}},
  };
  for (const Failure& f : failures) {
    answer(f.status, f.body);
    auto result = submit_feedback(args);
    ASSERT_FALSE(result) << f.status;
    EXPECT_EQ(result.error(), f.error) << f.status;
  }

  const auto requests = server.requests();
  // Stops the test before requests[0] is read from an empty list. That entry is the first receipt
  // case, since submissions run one after another.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/orrivel/feedback");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].body, R"({"appVersion":"0.2.76","body":"A body","contact":null,"kind":"feature",)"
                              R"("osVersion":"non-macos","tenantId":"t-1","title":"A title"})");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(FeedbackLoopbackTest, APlantedNameIsNotFollowedAndRunsDoNotCollide) {
  const stdfs::path victim = home.path() / "victim.txt";
  testing::write_file(victim, "keep me");
  // The link sits under the plain name a careless writer might choose. Writing through it would
  // overwrite the victim.
  stdfs::create_symlink(victim, tmp / "orrivel-feedback-response.json");

  // Each reply names the submission it answers, so a shared reply file would show.
  server.set_handler([](const testing::HttpRequest& request) {
    testing::HttpResponse response;
    response.status = 201;
    response.body = nlohmann::json{{"feedbackId", nlohmann::json::parse(request.body)["title"]}}.dump();
    response.delay_before_headers = std::chrono::milliseconds(50);
    return response;
  });
  // The 50 ms delay in the handler makes these submissions overlap, so that a shared reply file
  // would have time to be overwritten.
  constexpr int kRuns = 6;
  // Sized up front: each thread writes its own element and the vector never reallocates, so no
  // lock is needed.
  std::vector<std::string> ids(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i)
    threads.emplace_back([&ids, i] {
      auto receipt = submit_feedback({"bug", "run-" + std::to_string(i), "b"});
      ids[i] = receipt ? receipt->feedback_id : "error: " + receipt.error().message;
    });
  // Joining comes before reading ids, which makes the threads' writes visible here.
  for (auto& t : threads) t.join();
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(ids[i], "run-" + std::to_string(i));
  EXPECT_EQ(testing::read_file(victim), "keep me");
  // The planted link itself matches the prefix searched by leftovers and must be the sole entry:
  // it was neither removed nor joined by another reply file.
  EXPECT_EQ(leftovers(), std::vector<stdfs::path>{tmp / "orrivel-feedback-response.json"});
}

TEST_F(FeedbackLoopbackTest, HungUploadsDoNotStarveOtherCommands) {
  server.set_handler([](const testing::HttpRequest&) {
    testing::HttpResponse response;
    response.never_answer = true;
    return response;
  });
  // Twice the pool's size, so that uploads running on the default pool would occupy each of its
  // threads and still leave a queue.
  const std::size_t uploads = 2 * runtime::default_pool().size();
  // Shared with the callbacks, which may outlive a failed assertion.
  auto finished = std::make_shared<std::atomic<std::size_t>>(0);
  for (std::size_t i = 0; i < uploads; ++i)
    commands::registry().dispatch("submit_feedback", {{"args", {{"kind", "bug"}, {"title", "t"}, {"body", "b"}}}},
                                  "overlay", [finished](Result<commands::Answer>) { ++*finished; });
  // No request is ever answered, so seeing all of them at the server proves that the uploads are
  // in flight together. Measuring earlier could miss the crowded state.
  ASSERT_TRUE(server.wait_for_requests(uploads, std::chrono::seconds(30)));

  // Held by shared pointer for the same reason as the counter: the callback may run after this
  // test body has returned.
  auto listed = std::make_shared<std::promise<Result<commands::Answer>>>();
  auto answer = listed->get_future();
  const auto t0 = std::chrono::steady_clock::now();
  commands::registry().dispatch("chats_list", nlohmann::json::object(), "overlay",
                                [listed](Result<commands::Answer> answer) { listed->set_value(std::move(answer)); });
  // The limit of one second is far below the 15 seconds curl is given, so a command queued behind
  // the uploads couldn't pass by outlasting them.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(1)), std::future_status::ready)
      << "chats_list waited behind the uploads";
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(answer.get());
  // Confirms the measurement was taken under load; a finished upload would have freed capacity.
  EXPECT_EQ(finished->load(), 0u) << "every upload still hangs";
  std::cerr << "[bench] chats_list beside " << uploads << " hung uploads: "
            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us\n";

  server.stop();  // the uploads fail now
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls with a deadline, so that a callback that never comes fails the test instead of hanging
  // it.
  while (finished->load() < uploads && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(finished->load(), uploads);
}

TEST_F(FeedbackTest, CommandArgumentsThroughTheDriver) {
  auto run = [](const std::string& args) {
    return testing::run_program({ORRIVEL_INVOKE_PATH, "submit_feedback", args});
  };
  // The body is absent, so decoding the arguments fails before the field checks have anything to
  // look at.
  auto missing = run(R"({"args":{"kind":"bug","title":"t"}})");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.out.find("missing field `body`"), std::string::npos) << missing.out;
  // This one decodes, with a null contact accepted, and is refused by the blank title. The output
  // is compared whole, including its line feed.
  auto invalid = run(R"({"args":{"kind":"bug","title":"   ","body":"b","contact":null}})");
  EXPECT_EQ(invalid.out, "{\"kind\":\"invalid_input\",\"message\":\"title: required\"}\n");
}

}  // namespace
}  // namespace orrivel
