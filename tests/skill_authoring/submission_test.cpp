// The community submission: the real curl against a loopback HTTPS service under a test CA, and
// stand-in curls for what a real one cannot be made to do.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "bridge/billing.h"
#include "bridge/clock.h"
#include "bridge/skill_authoring.h"
#include "lib/core/commands.h"
#include "skill_fixtures.h"
#include "support/loopback_server.h"

namespace orrivel::skill_authoring {
namespace {

using namespace testing_support;
using orrivel::testing::FakeAnswer;
using orrivel::testing::FakeProgram;
using orrivel::testing::read_file;
using orrivel::testing::ScopedEnv;
using orrivel::testing::TempHomeTest;
using orrivel::testing::write_file;

// A port on the loopback address that nothing listens on.
int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, so bind() makes the kernel pick a free one. The
  // socket is bound but not put into listening, and is closed before the number is used, so a
  // connection to that port is refused.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), size), 0);
  // Reads back which port the kernel picked; until this call the struct still holds 0.
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  ::close(fd);
  // The kernel reports the port in network byte order, while the caller prints it into a URL as a
  // decimal number.
  return ntohs(address.sin_port);
}

const char kSubmitPath[] = "/api/orrivel/skill-submissions";

// Member order matters here. The server takes a pointer to the CA, the bundle variable needs the
// CA's file, and the endpoint needs the port of the running server, so each is declared after what
// it uses and is destroyed before it.
struct Submission : TempHomeTest {
  stdfs::path skills = home.state_dir() / "skills";
  orrivel::testing::TestCa ca;
  orrivel::testing::LoopbackServer server{{.tls = &ca}};
  // curl reads this variable for its trusted roots, which is how the real program accepts the
  // loopback server's certificate without an extra argument.
  ScopedEnv bundle{"CURL_CA_BUNDLE", ca.cert_file().string()};
  // A proxy set in the developer's environment would otherwise receive the loopback requests.
  ScopedEnv proxy1{"https_proxy", std::nullopt}, proxy2{"HTTPS_PROXY", std::nullopt}, proxy3{"ALL_PROXY", std::nullopt},
      proxy4{"all_proxy", std::nullopt};
  ScopedEnv endpoint{std::string(kSubmissionEndpointVariable), server.url(kSubmitPath)};

  // The body is the same whatever the status, so a test that calls this varies the HTTP status
  // alone. The status is captured by value because the handler runs after this call has returned.
  void answer(int status) {
    server.set_handler([status](const orrivel::testing::HttpRequest&) {
      orrivel::testing::HttpResponse response;
      response.status = status;
      response.body = "{\"ok\":true}";
      return response;
    });
  }
  // A skill that meets both conditions.
  void put_ready(const std::string& id) {
    // The source ends with a non-ASCII character so that the body check also covers how UTF-8
    // passes through the JSON.
    put_skill(skills, id, 1700000000, {{"status", "ready"}, {"smokePassed", true}, {"shareWithCommunity", true}},
              "print(\"tidy\")\n# caf\u00e9\n");
  }
};

// Follows one submission through all that it touches: the answer, the stored state and the HTTP
// request. It then repeats the submission to show that a submitted skill may be sent again.
TEST_F(Submission, SendsSpecAndSourceAndMarksTheSkillSubmitted) {
  put_ready("sk_a");
  // The spec file's own key order does not matter: the body sorts it.
  write_file(skills / "sk_a" / "spec.json",
             "{\"createdBy\":\"user\",\"tags\":[\"t\"],\"name\":\"Tidy\",\"id\":\"sk_a\",\"description\":\"tidies\","
             "\"problemStatement\":\"mess\",\"language\":\"python\",\"outputSchema\":{\"z\":1,\"a\":[]},"
             "\"inputSchema\":null,\"createdAt\":1700000000,\"unknown\":5}");
  // Taken before the call and in whole seconds, so the checks below use >=: the submission may
  // well finish within the same second.
  const std::uint64_t before = now_secs();
  Answer a = invoke("skills_submit_to_community", id_args("sk_a"));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  json state = state_on_disk(skills, "sk_a");
  EXPECT_EQ(state["status"], "submitted");
  EXPECT_GE(state["submittedAt"].get<std::uint64_t>(), before);
  // Compares the raw text, which pins the key order and spacing of the answer and ties its time to
  // the one stored on disk.
  EXPECT_EQ(a.raw, "{\"skill_id\":\"sk_a\",\"submitted_at\":" + state["submittedAt"].dump() + "}");
  EXPECT_EQ(state["shareWithCommunity"], true);
  EXPECT_EQ(state["smokePassed"], true);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, kSubmitPath);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].body,
            "{\"schemaVersion\":1,\"source\":\"print(\\\"tidy\\\")\\n# caf\u00e9\\n\",\"spec\":{\"createdAt\":1700000000,"
            "\"createdBy\":\"user\",\"description\":\"tidies\",\"id\":\"sk_a\",\"inputSchema\":null,\"language\":"
            "\"python\",\"name\":\"Tidy\",\"outputSchema\":{\"a\":[],\"z\":1},\"problemStatement\":\"mess\","
            "\"tags\":[\"t\"]}}");

  // Again: sent again, the time renewed.
  json old = state;
  // A time far before the first submission, so a stored value that was merely kept would fail the
  // >= check below.
  old["submittedAt"] = 5;
  write_file(skills / "sk_a" / "state.json", old.dump(2));
  a = invoke("skills_submit_to_community", id_args("sk_a"));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  EXPECT_GE(a.value["submitted_at"].get<std::uint64_t>(), before);
  EXPECT_EQ(state_on_disk(skills, "sk_a")["submittedAt"], a.value["submitted_at"]);
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(Submission, TheDefaultEndpointIsTheMakerService) {
  // Hides the fixture's endpoint for this test, so the URL has to be built from the service origin
  // and the built-in path. The origin points at the loopback server, which then shows the path
  // that was used.
  ScopedEnv unset{std::string(kSubmissionEndpointVariable), std::nullopt};
  ScopedEnv origin{std::string(kServiceOriginVariable), server.url("")};
  put_ready("sk_a");
  Answer a = invoke("skills_submit_to_community", id_args("sk_a"));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, kSubmitPath);
}

// Each failure here is one that the real curl reports through its exit code. The state file is
// compared byte for byte, so even a rewrite with equal values but other formatting would show.
TEST_F(Submission, CurlFailuresLeaveTheStateUntouched) {
  put_ready("sk_a");
  const std::string stored = read_file(skills / "sk_a" / "state.json");
  answer(500);
  Answer a = invoke("skills_submit_to_community", id_args("sk_a"));
  EXPECT_EQ(a.value["kind"], "io") << a.raw;
  // Exit code 22 is what curl's --fail gives for an HTTP error status. Without that option curl
  // would exit with 0 on the 500 and the skill would be marked as submitted.
  EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("submit curl exit Some(22): curl: (22)")) << a.raw;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(read_file(skills / "sk_a" / "state.json"), stored);

  {
    ScopedEnv refused{std::string(kSubmissionEndpointVariable),
                      "https://127.0.0.1:" + std::to_string(closed_port()) + kSubmitPath};
    a = invoke("skills_submit_to_community", id_args("sk_a"));
    // Exit code 7 is curl's failure to connect, here because the port is closed.
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("submit curl exit Some(7): curl: (7)")) << a.raw;
  }
  {
    ScopedEnv empty{std::string(kSubmissionEndpointVariable), ""};
    a = invoke("skills_submit_to_community", id_args("sk_a"));
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with("submit curl exit Some(")) << a.raw;
  }
  EXPECT_EQ(read_file(skills / "sk_a" / "state.json"), stored);
}

// Each row breaks one or two conditions and names the error expected. The first row lacks both the
// opt-in and the smoke result and reports the opt-in, which fixes the order of those two checks.
// The last two rows differ in kind: no source path recorded is not_found, while a recorded file
// that is gone is an io error.
TEST_F(Submission, ConditionsAreCheckedBeforeAnythingIsSent) {
  const struct {
    json state;
    bool drop_source;
    std::string kind, message;
  } cases[] = {
      {{{"shareWithCommunity", false}, {"smokePassed", nullptr}}, false, "invalid",
       "skill has not been opted-in for community sharing"},
      {{{"shareWithCommunity", false}, {"smokePassed", true}}, false, "invalid",
       "skill has not been opted-in for community sharing"},
      {{{"shareWithCommunity", true}, {"smokePassed", nullptr}}, false, "invalid", "smoke test must pass before submission"},
      {{{"shareWithCommunity", true}, {"smokePassed", false}}, false, "invalid", "smoke test must pass before submission"},
      {{{"shareWithCommunity", true}, {"smokePassed", true}, {"sourcePath", nullptr}}, false, "not_found",
       "no source for skill"},
      {{{"shareWithCommunity", true}, {"smokePassed", true}}, true, "io", "read source: "},
  };
  for (const auto& c : cases) {
    put_skill(skills, "sk_c", 5, c.state);
    if (c.drop_source) stdfs::remove(skills / "sk_c" / "source.py");
    // The snapshot comes after the source file is dropped, so it holds what the command itself
    // finds and any difference afterwards is the command's doing.
    const auto before = tree(skills);
    Answer a = invoke("skills_submit_to_community", id_args("sk_c"));
    EXPECT_EQ(a.value["kind"], c.kind) << c.state.dump();
    // A prefix match, because the text after "read source: " comes from the failed read.
    EXPECT_TRUE(a.value["message"].get<std::string>().starts_with(c.message)) << a.raw;
    EXPECT_EQ(tree(skills), before);
    // The next row starts from an empty folder, without files left by this one.
    stdfs::remove_all(skills / "sk_c");
  }
  EXPECT_EQ(invoke("skills_submit_to_community", id_args("sk_none")).value,
            json({{"kind", "not_found"}, {"message", "skill sk_none"}}));
  // Counts connections and not requests, so contact that ended before a full request would show as
  // well.
  EXPECT_EQ(server.connections(), 0u);
}

// Covers two things the loopback server cannot bring about: a curl killed by a signal, and a look
// at the exact argument list and standard input.
TEST_F(Submission, AStandInCurlSeesTheArgumentsAndBodyAndMayDie) {
  put_ready("sk_a");
  const std::string stored = read_file(skills / "sk_a" / "state.json");
  {
    FakeProgram curl("curl", FakeAnswer{.stderr_text = "killed\n", .kill_signal = 9});
    Answer a = invoke("skills_submit_to_community", id_args("sk_a"));
    // A process ended by a signal has no exit code, hence None where other failures show Some(n).
    // The newline after "killed" is trimmed from the message.
    EXPECT_EQ(a.value, json({{"kind", "io"}, {"message", "submit curl exit None: killed"}})) << a.raw;
    EXPECT_EQ(read_file(skills / "sk_a" / "state.json"), stored);
  }
  // The reply is not JSON, yet the submission succeeds: curl's exit code decides, not the body.
  FakeProgram curl("curl", FakeAnswer{.stdout_text = "<html>anything</html>"});
  Answer a = invoke("skills_submit_to_community", id_args("sk_a"));
  ASSERT_EQ(a.exit_code, 0) << a.raw;
  ASSERT_EQ(curl.call_count(), 1u);
  const auto call = curl.calls()[0];
  // -S keeps curl's error text despite -s, and the failure messages quote that text. The body goes
  // through standard input (@-), so it does not appear in the argument list, and --globoff makes
  // curl take brackets and braces in the URL literally.
  EXPECT_EQ(call.args, (std::vector<std::string>{"-sS", "--fail", "-X", "POST", "-H", "Content-Type: application/json",
                                                 "--max-time", "20", "--data-binary", "@-", "--globoff",
                                                 server.url(kSubmitPath)}));
  EXPECT_TRUE(call.stdin_bytes.starts_with("{\"schemaVersion\":1,\"source\":")) << call.stdin_bytes;
  EXPECT_EQ(state_on_disk(skills, "sk_a")["status"], "submitted");
}

// In process: the submission waits on the service without the lock, and a change made meanwhile
// survives its write.
TEST_F(Submission, AChangeDuringTheExchangeIsKept) {
  put_ready("sk_a");
  server.set_handler([](const orrivel::testing::HttpRequest&) {
    orrivel::testing::HttpResponse response;
    // Holds the exchange open long enough for the second command to run while the first still
    // waits for its reply.
    response.delay_before_headers = std::chrono::milliseconds(800);
    return response;
  });
  const auto& registry = commands::registry();
  commands::CommandResult submitted;
  std::thread submitter([&] { submitted = registry.invoke("skills_submit_to_community", id_args("sk_a")); });
  // Once the request has arrived, the submission has passed its checks and read the skill. An
  // earlier change to the share flag could make it refuse instead.
  ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(10)));
  auto shared = registry.invoke("skills_set_share", {{"args", {{"skill_id", "sk_a"}, {"share", false}}}});
  ASSERT_TRUE(shared) << shared.error().message;
  submitter.join();
  ASSERT_TRUE(submitted) << submitted.error().message;
  json state = state_on_disk(skills, "sk_a");
  EXPECT_EQ(state["status"], "submitted");
  // Writing back the copy read before the exchange would turn this flag to true again. The
  // submission has to apply its status and time to the state as it stands after the reply.
  EXPECT_EQ(state["shareWithCommunity"], false);
  EXPECT_EQ(state["submittedAt"], (*submitted)["submitted_at"]);
}

}  // namespace
}  // namespace orrivel::skill_authoring
