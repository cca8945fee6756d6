// The image pipeline behind its two seams: a fixed credential and a transport of the test's own,
// so that the body sent, the reply rules and the writer run as they would against the proxy.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <latch>
#include <thread>

#include "bridge/codec.h"
#include "bridge/image.h"
#include "bridge/json_strict.h"
#include "bridge/local_tool_broker/asset_ids.h"
#include "bridge/local_tool_host.h"
#include "bridge/runtime.h"
#include "support/temp_home.h"

namespace orrivel::image {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// The PNG signature followed by plain text, not a decodable picture. Byte 0x89 is not valid UTF-8
// here and the signature holds CR LF, so a step that handled the image as text would show up in
// the byte comparisons.
const std::string kPng = "\x89PNG\r\n\x1a\nbytes";
// Joined directly to the end of a reply's own message, hence the leading space.
const std::string kBudget =
    " (the included image budget is used up; adding budget is a purchase the owner makes in Lumivane account "
    "settings)";

// One request as the transport saw it, with the name of the thread that made the call. The tool
// test uses that name to tell where the work ran.
struct Sent {
  std::string url, bearer, body, thread;
};

// Gives each test a temporary home, a proxy address and a pinned host program. The transport built
// by `seams` writes into this object, so no request may outlive the fixture.
class ImagePipeline : public ::testing::Test {
 protected:
  // The pin is taken from a copy of /bin/true inside the temporary home. If pinning fails, the
  // ASSERT leaves before `pin` is filled and gtest skips the test body, so tests can dereference
  // `pin` without checking it.
  void SetUp() override {
    const stdfs::path exe = home.path() / ".host-copy";
    stdfs::copy_file("/bin/true", exe);
    auto made = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe));
    ASSERT_TRUE(made) << made.error().message;
    pin.emplace(*made);
  }

  // Signed in, every request answered with `reply` and recorded.
  ImageSeams seams(std::string reply) {
    ImageSeams s;
    s.credentials = [] { return std::expected<TenantCredential, ErrorRecord>(TenantCredential{"t1", "tok"}); };
    // `reply` is captured by value because the returned seams outlive this function's argument.
    // The same text answers each request.
    s.transport = [this, reply](const std::string& url, const std::string& bearer,
                                const std::string& body) -> Result<std::string> {
      // Two generations may call the transport from different threads, and both append to `sent`.
      std::lock_guard lock(sent_mutex);
      // The thread name has to be read here, on the thread that runs the transport.
      sent.push_back({url, bearer, body, runtime::current_thread_name()});
      return reply;
    };
    return s;
  }
  static std::string ok_reply(std::string_view bytes, json extra = json::object()) {
    json reply = {{"ok", true}, {"image", base64_encode(bytes)}};
    // `update` overwrites keys that are already present, so `extra` can replace `ok` or `image` as
    // well as add fields.
    reply.update(extra);
    return reply.dump();
  }
  std::string file(std::string_view name, std::string_view bytes) {
    write_file(home.path() / name, bytes);
    return (home.path() / name).string();
  }

  testing::TempHome home;
  testing::ScopedEnv proxy{"ORRIVEL_MODEL_PROXY_URL", "https://proxy.test/v1"};
  testing::ScopedEnv no_fixed_home{"CFFIXED_USER_HOME", std::nullopt};
  std::optional<local_tool_host::HostPin> pin;
  std::mutex sent_mutex;
  // Appended to under `sent_mutex`. The tests read it without the lock, which holds only because
  // they wait for their generations to return first.
  std::vector<Sent> sent;
};

// Turns a result into a comparable pair of kind and message. Success becomes {"ok", ""}, so a call
// that should have failed shows as an unequal pair instead of reading an error that is not there.
template <class T>
std::pair<std::string, std::string> error_of(const Result<T>& r) {
  if (r) return {"ok", ""};
  return {r.error().kind, r.error().message};
}

TEST_F(ImagePipeline, GoldenBodiesAndTheUrlOfEachOperation) {
  // The expected body shows what becomes of these fields: the prompt loses its outer whitespace
  // and becomes "a cat", and `removeBackground` becomes "background":"transparent".
  ImageRequest create{.operation = "create",
                      .prompt = " \t a cat \n",
                      .aspectRatio = "3:2",
                      .removeBackground = true,
                      .version = "v2",
                      .testTimeScaling = 1.5};
  // JSON has no NaN or infinity, so this scaling and the one of the remix below must be sent as
  // null.
  ImageRequest edit{.operation = "edit",
                    .prompt = " fix it ",
                    .aspectRatio = "1:1",  // accepted, never sent for edit
                    .imagePath = file("in.png", "abc"),
                    .testTimeScaling = std::nan("")};
  // References are sent in the order given, each encoded by itself: "a" becomes YQ== and "bc"
  // becomes YmM=.
  ImageRequest remix{.operation = "remix",
                     .prompt = "mix",
                     .referencePaths = {file("a.png", "a"), file("b.png", "bc")},
                     .testTimeScaling = INFINITY};
  // The refusing reply fails each generation after its request was recorded, so no image is
  // written. The calls run one after another, which fixes the order in `sent`.
  for (auto* request : {&create, &edit, &remix})
    EXPECT_EQ(error_of(generate_image(*request, seams(R"({"ok":false})"))),
              (std::pair<std::string, std::string>{"image_error", "image generation failed"}));
  // Fatal on purpose: the lines below index three entries.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].url, "https://proxy.test/v1/images/create");
  EXPECT_EQ(sent[1].url, "https://proxy.test/v1/images/edit");
  EXPECT_EQ(sent[2].url, "https://proxy.test/v1/images/remix");
  EXPECT_EQ(sent[0].bearer, "tok");
  // Bodies can be compared as text because nlohmann's default object keeps its keys sorted.
  EXPECT_EQ(
      sent[0].body,
      R"({"aspect_ratio":"3:2","background":"transparent","prompt":"a cat","test_time_scaling":1.5,"version":"v2"})");
  // The edit prompt travels as `edit_instruction`, and "abc" becomes YWJj. The aspect ratio is
  // absent although the request set one.
  EXPECT_EQ(sent[1].body, R"({"edit_instruction":"fix it","reference_image":"YWJj","test_time_scaling":null})");
  EXPECT_EQ(sent[2].body, R"({"prompt":"mix","reference_images":["YQ==","YmM="],"test_time_scaling":null})");
}

// Several requests break more than one rule, so the message they get shows which check runs first.
// A change in the order of checks fails here even if each check still works.
TEST_F(ImagePipeline, RequestRefusalsComeInTheirOrderAndBeforeAnyRead) {
  const std::string empty = file("empty.png", "");
  const std::string good = file("good.png", "x");
  const std::string missing = (home.path() / "missing.png").string();
  const std::string ratios = " is not rendered exactly by the image backend; use one of 1:1, 3:2, 2:3, auto";
  struct Case {
    ImageRequest request;
    std::string kind, message;
  };
  // The first request has a bad ratio, an empty prompt and no image, and the ratio wins. Ratios
  // are compared untrimmed and operations case-sensitively, while U+3000 counts as blank in a
  // prompt. Five missing references give the count error, not a read error, so the count is
  // checked before a file is opened. References are then read in order: good, empty, missing stops
  // at the empty one.
  const std::vector<Case> cases = {
      {{.operation = "edit", .prompt = "", .aspectRatio = "16:9"},
       "unsupported_aspect_ratio",
       "aspect ratio 16:9" + ratios},
      {{.operation = "create", .prompt = "p", .aspectRatio = " 1:1"},
       "unsupported_aspect_ratio",
       "aspect ratio  1:1" + ratios},
      {{.operation = "Create", .prompt = "p"}, "bad_args", R"(unknown operation "Create"; use create|edit|remix)"},
      {{.operation = "a\"b\n", .prompt = "p"}, "bad_args", R"(unknown operation "a\"b\n"; use create|edit|remix)"},
      {{.operation = "create", .prompt = " \u3000 "}, "bad_args", "create needs a --prompt"},
      {{.operation = "edit", .prompt = "  ", .imagePath = good},
       "bad_args",
       "edit needs a --prompt (the edit instruction)"},
      {{.operation = "edit", .prompt = "p"}, "bad_args", "edit needs --image PATH (the image to edit)"},
      {{.operation = "remix", .prompt = "\t"}, "bad_args", "remix needs a --prompt"},
      {{.operation = "remix", .prompt = "p"}, "bad_args", "remix needs 1-4 --ref PATH images"},
      {{.operation = "remix", .prompt = "p", .referencePaths = {missing, missing, missing, missing, missing}},
       "bad_args",
       "remix needs 1-4 --ref PATH images"},
      {{.operation = "remix", .prompt = "p", .referencePaths = {good, empty, missing}},
       "input_empty",
       empty + " is empty"},
      {{.operation = "remix", .prompt = "p", .referencePaths = {missing, empty}},
       "input_read_failed",
       "cannot read " + missing + ": No such file or directory (os error 2)"},
      {{.operation = "edit", .prompt = "p", .imagePath = empty}, "input_empty", empty + " is empty"},
  };
  // The expected message is also printed on failure, since the loop gives no other clue to which
  // case failed.
  for (const auto& c : cases) {
    auto r = parse_image_args(c.request);
    EXPECT_EQ(error_of(r), (std::pair{c.kind, c.message})) << c.message;
  }
}

TEST_F(ImagePipeline, OnlyRegularFilesWithinTheBoundAreRead) {
  const stdfs::path fifo = home.path() / "pipe.png";
  // A FIFO without a writer blocks an ordinary open for reading, so the reader has to refuse it
  // without waiting or this test hangs.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const stdfs::path big = home.path() / "big.png";
  write_file(big, "");
  // One byte past the bound. `resize_file` extends the file with zeros, so the test needs no
  // buffer of that size.
  stdfs::resize_file(big, kMaxInputImageBytes + 1);
  const stdfs::path at_bound = home.path() / "bound.png";
  write_file(at_bound, "");
  // Exactly at the bound, which is still accepted.
  stdfs::resize_file(at_bound, kMaxInputImageBytes);

  const std::string limit = "larger than the 33554432-byte limit of an input image";
  // /dev/zero never reaches an end, so it must be refused by its type and not by reading up to a
  // limit.
  EXPECT_EQ(error_of(read_input_image("/dev/zero")),
            (std::pair<std::string, std::string>{"input_read_failed", "cannot read /dev/zero: not a regular file"}));
  EXPECT_EQ(error_of(read_input_image(fifo.string())),
            (std::pair{std::string("input_read_failed"), "cannot read " + fifo.string() + ": not a regular file"}));
  EXPECT_EQ(error_of(read_input_image(big.string())),
            (std::pair{std::string("input_read_failed"), "cannot read " + big.string() + ": " + limit}));
  auto whole = read_input_image(at_bound.string());
  ASSERT_TRUE(whole) << whole.error().message;
  // The result is base64 text, four characters for each started group of three bytes: (33554432 +
  // 2) / 3 is 11184811 in integer division, times 4 gives 44739244.
  EXPECT_EQ(whole->size(), (kMaxInputImageBytes + 2) / 3 * 4);
}

// Feeds replies straight to the interpreter, without a request, and checks both the error it
// reports and that a refused reply leaves no file.
TEST_F(ImagePipeline, TheReplyRules) {
  struct Case {
    std::string reply, kind, message;
  };
  // `ok` must be the boolean true, so the string "true" fails. The kind comes from `error_code`,
  // then `error`, then "image_error"; the text from `message`, then `error`, then a fixed
  // sentence. A status of 500 is appended, but -1 and 402.5 are ignored. Status 402 brings the
  // budget hint, and so do the codes over_spend_cap and MONTHLY_BUDGET, though SPEND_CAP does not.
  // With over_spend_cap the hint takes the place of the status 500 suffix.
  const std::vector<Case> cases = {
      {"[1]", "image_error", "image generation failed"},
      {R"({"ok":"true","image":"YQ=="})", "image_error", "image generation failed"},
      {R"({"ok":true,"image":""})", "empty_image", "proxy returned no image data"},
      {R"({"ok":true,"image":5})", "empty_image", "proxy returned no image data"},
      {R"({"ok":false,"error":"quota","status":402})", "quota", "quota" + kBudget},
      {R"({"ok":false,"error_code":"x","error":"y","message":"m","status":500})", "x", "m (image backend status 500)"},
      {R"({"error":"y"})", "y", "y"},
      {R"({"ok":false,"error_code":"x","status":-1})", "x", "image generation failed"},
      {R"({"ok":false,"error_code":"x","status":402.5})", "x", "image generation failed"},
      {R"({"ok":false,"error_code":"SPEND_CAP"})", "SPEND_CAP", "image generation failed"},
      {R"({"ok":false,"error_code":"over_spend_cap","status":500})", "over_spend_cap",
       "image generation failed" + kBudget},
      {R"({"ok":false,"error_code":"MONTHLY_BUDGET","message":7})", "MONTHLY_BUDGET",
       "image generation failed" + kBudget},
  };
  const stdfs::path out = home.path() / "out.png";
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(interpret_image_reply(c.reply, "create", out)), (std::pair{c.kind, c.message})) << c.reply;
    // The cases share one output path, so a file left by one of them would also fail those after
    // it.
    EXPECT_FALSE(stdfs::exists(out)) << c.reply;
  }
  auto not_json = interpret_image_reply("<html>", "create", out);
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, "bad_response");
  // Only the prefix is compared; what follows is detail about the parse failure.
  EXPECT_TRUE(not_json.error().message.starts_with("proxy returned non-JSON: ")) << not_json.error().message;
  // "YQ" is "YQ==" without its padding, which the decoder must refuse instead of guessing the
  // missing end.
  auto bad64 = interpret_image_reply(R"({"ok":true,"image":"YQ"})", "create", out);
  ASSERT_FALSE(bad64);
  EXPECT_EQ(bad64.error().kind, "decode_failed");
  EXPECT_TRUE(bad64.error().message.starts_with("bad base64 image: ")) << bad64.error().message;
  EXPECT_FALSE(stdfs::exists(out));

  // Optional fields of the wrong type do not fail a good image and are not converted: credits of
  // 3.5 become null and a violation of "yes" becomes false.
  auto done = interpret_image_reply(
      ok_reply(kPng, {{"credits_used", 3.5}, {"content_violation", "yes"}, {"version", "v9"}, {"request_id", "r-1"}}),
      "remix", out);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(orrivel::json::dump_compact(image_result_json(*done)),
            R"({"ok":true,"operation":"remix","path":")" + stdfs::canonical(out).string() +
                R"(","creditsUsed":null,"version":"v9","contentViolation":false,"requestId":"r-1"})");
  EXPECT_EQ(read_file(out), kPng);
  // A second path is needed because `out` now exists and would be refused. Here the fields have
  // the right types, so the integer -4 and the boolean true pass through, and the absent request
  // id stays unset.
  auto counted = interpret_image_reply(ok_reply("a", {{"credits_used", -4}, {"content_violation", true}}), "create",
                                       home.path() / "second.png");
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->creditsUsed, -4);
  EXPECT_TRUE(counted->contentViolation);
  EXPECT_FALSE(counted->requestId);
}

// Calls the writer directly, so that its own checks are tested without those that a whole
// generation makes earlier.
TEST_F(ImagePipeline, TheWriterNeverOverwritesAndNeverFollowsTheParentLink) {
  const auto bytes = std::vector<std::uint8_t>(kPng.begin(), kPng.end());
  stdfs::create_directory(home.path() / "real");
  stdfs::create_directory_symlink(home.path() / "real", home.path() / "linked");
  auto through_link = write_image_file(home.path() / "linked" / "x.png", bytes);
  EXPECT_EQ(error_of(through_link),
            (std::pair{std::string("bad_args"), "output directory " + (home.path() / "linked").string() +
                                                    " must be a real directory, not a link"}));
  // Looks through the real directory, where a write that followed the link would have landed.
  EXPECT_FALSE(stdfs::exists(home.path() / "real" / "x.png"));

  // A dangling link at the output path would otherwise create its target.
  const stdfs::path dangling = home.path() / "real" / "dangling.png";
  stdfs::create_symlink(home.path() / "target.png", dangling);
  // The link itself counts as an existing output, although `exists` would report false for it
  // because its target is absent.
  EXPECT_EQ(error_of(write_image_file(dangling, bytes)),
            (std::pair{std::string("output_exists"),
                       dangling.string() +
                           " was created while the image was generating; generated images never overwrite a file"}));
  EXPECT_FALSE(stdfs::exists(home.path() / "target.png"));

  const stdfs::path existing = home.path() / "real" / "kept.png";
  write_file(existing, "old");
  EXPECT_EQ(error_of(write_image_file(existing, bytes)).first, "output_exists");
  // The refusal must come before the old file is truncated, so its content is checked too.
  EXPECT_EQ(read_file(existing), "old");

  // A bare name has an empty parent path, and the writer refuses it instead of falling back to the
  // current directory.
  EXPECT_EQ(error_of(write_image_file("bare.png", bytes)),
            (std::pair<std::string, std::string>{"bad_args", "outputPath has no parent directory"}));
  const stdfs::path missing_dir = home.path() / "nowhere";
  EXPECT_EQ(error_of(write_image_file(missing_dir / "x.png", bytes)),
            (std::pair{std::string("bad_args"),
                       "output directory " + missing_dir.string() + ": No such file or directory (os error 2)"}));
  // The writer reports a missing directory and does not create it.
  EXPECT_FALSE(stdfs::exists(missing_dir));

  // The same directory is accepted under its real name, which shows that the first refusal was
  // about the link.
  ASSERT_TRUE(write_image_file(home.path() / "real" / "new.png", bytes));
  EXPECT_EQ(read_file(home.path() / "real" / "new.png"), kPng);
}

// Two threads generate to one path, and the writer has to settle which of them gets it.
TEST_F(ImagePipeline, TwoGenerationsAtOnePathEndWithOneOutputExists) {
  const stdfs::path out = home.path() / "race.png";
  // Holds each thread inside the transport until both have a reply. Neither can then write before
  // the other has passed its earlier checks, so they meet at the writer. Both must reach the
  // transport, or the one that did would wait for ever.
  std::latch both_replied(2);
  ImageSeams s = seams(ok_reply(kPng));
  // Copied before `s.transport` is replaced; calling `s.transport` from inside the new lambda
  // would call itself.
  auto inner = s.transport;
  s.transport = [&](const std::string& u, const std::string& b, const std::string& body) {
    auto r = inner(u, b, body);
    both_replied.arrive_and_wait();
    return r;
  };
  ImageRequest request{.operation = "create", .prompt = "p", .outPath = out.string()};
  // Placeholder errors that the threads overwrite. Each thread assigns only its own variable, and
  // the joins below come before the first read, so no lock is needed.
  Result<ImageResult> first = fail("unset", ""), second = fail("unset", "");
  std::thread a([&] { first = generate_image(request, s); });
  std::thread b([&] { second = generate_image(request, s); });
  a.join();
  b.join();
  // Exactly one succeeds: two winners or two losers would make the values equal.
  EXPECT_NE(first.has_value(), second.has_value());
  const auto& lost = first ? second : first;
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, "output_exists");
  EXPECT_EQ(read_file(out), kPng);
}

TEST_F(ImagePipeline, PathIsCanonicalAndTheDefaultNameLandsInTheWorkspace) {
  stdfs::create_directories(home.path() / "real" / "dir");
  stdfs::create_directory_symlink(home.path() / "real", home.path() / "alias");
  // The link stands one level above the output's own directory. That is allowed, unlike a linked
  // parent, and the reported path has the link resolved: alias/dir/c.png comes back as
  // real/dir/c.png.
  auto through =
      generate_image({.operation = "create", .prompt = "p", .outPath = (home.path() / "alias/dir/c.png").string()},
                     seams(ok_reply(kPng)));
  ASSERT_TRUE(through) << through.error().message;
  EXPECT_EQ(through->path, (stdfs::canonical(home.path()) / "real/dir/c.png").string());

  // Establishes that the generation below, which names no output path, creates the workspace
  // itself.
  EXPECT_FALSE(stdfs::exists(home.state_dir() / "workspace"));
  auto defaulted = generate_image({.operation = "create", .prompt = "p"}, seams(ok_reply(kPng)));
  ASSERT_TRUE(defaulted) << defaulted.error().message;
  const stdfs::path written = defaulted->path;
  EXPECT_EQ(written.parent_path(), stdfs::canonical(home.state_dir() / "workspace"));
  // Only the start of the generated name is fixed here.
  EXPECT_TRUE(written.filename().string().starts_with("lumivane-image-"));
  EXPECT_EQ(read_file(written), kPng);
}

TEST_F(ImagePipeline, WithoutCredentialsTheInputsAreReadAndNothingIsSent) {
  ImageSeams s = seams(ok_reply(kPng));
  // The credential error's own kind and message, "x" and "y", must not reach the caller, who gets
  // the `signed_out` pair.
  s.credentials = [] { return std::expected<TenantCredential, ErrorRecord>(std::unexpect, ErrorRecord{"x", "y"}); };
  const std::pair<std::string, std::string> signed_out{"not_signed_in",
                                                       "no Lumivane credentials yet — finish the setup wizard first"};
  EXPECT_EQ(error_of(generate_image({.operation = "create", .prompt = "p"}, s)), signed_out);
  // With neither credentials nor a readable image, the image is what gets reported, so inputs are
  // read before the credentials are judged.
  EXPECT_EQ(error_of(generate_image({.operation = "edit", .prompt = "p", .imagePath = "/nonexistent/x.png"}, s)).first,
            "input_read_failed");
  // A credential with an empty token is treated like having none.
  s.credentials = [] { return std::expected<TenantCredential, ErrorRecord>(TenantCredential{"t", ""}); };
  EXPECT_EQ(error_of(generate_image({.operation = "create", .prompt = "p"}, s)), signed_out);
  // The application's own seams: this platform's store, and a transport that sends nothing.
  EXPECT_EQ(error_of(generate_image({.operation = "create", .prompt = "p"})), signed_out);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(error_of(post_image_request("https://proxy.test/v1/images/create", "tok", "{}")),
            (std::pair<std::string, std::string>{"unsupported", "image tool is only supported on macOS and Windows"}));
}

// ---- The tool's executor, called as the dispatcher calls it ----

TEST_F(ImagePipeline, TheToolAnswersTheBytesReadBackAndRunsOnItsOwnThreadOffThePool) {
  ImageSeams s = seams(ok_reply(kPng, {{"credits_used", 2}, {"request_id", "r"}}));
  // The leading ~ stands for the temporary home, and the upper-case extension is kept in the
  // resulting path.
  auto out = image_tool(*pin, "create", {{"prompt", "p"}, {"outputPath", "~/made.PNG"}}, s);
  ASSERT_TRUE(out) << out.error().message;
  const std::string path = (stdfs::canonical(home.path()) / "made.PNG").string();
  // The expected asset id and size are computed from `kPng`, so they match only if the file holds
  // exactly the bytes of the reply.
  EXPECT_EQ(*out, (json{{"assetId", local_tool_broker::local_file_asset_id(kPng)},
                        {"bytes", kPng.size()},
                        {"creditsUsed", 2},
                        {"operation", "create"},
                        {"path", path},
                        {"requestId", "r"}}));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].thread, "image-image.generate");

  // The same call made from a pool task must not show a thread named with the "image-" prefix. The
  // lambda captures by reference, which works because `get` below waits for it to finish.
  auto future = runtime::default_pool().submit([&] {
    return image_tool(*pin, "create", {{"prompt", "p"}, {"outputPath", "~/pooled.png"}}, s);
  });
  ASSERT_TRUE(future);
  auto pooled = future->get();
  ASSERT_TRUE(pooled) << pooled.error().message;
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[1].thread.starts_with("image-")) << sent[1].thread;
}

TEST_F(ImagePipeline, TheToolsArgumentRulesThatTheSchemaWouldRefuseFirst) {
  ImageSeams s = seams(ok_reply(kPng));
  const std::string a = file("a.png", "a");
  // Takes raw JSON so that a test can pass values of the wrong type as `referencePaths`.
  auto remix = [&](json refs) {
    return error_of(
        image_tool(*pin, "remix", {{"prompt", "p"}, {"outputPath", "~/r.png"}, {"referencePaths", refs}}, s));
  };
  EXPECT_EQ(remix(json::array({1})),
            (std::pair<std::string, std::string>{"bad_args", "referencePaths must be strings"}));
  // The file exists and is not empty, so the count is the only thing left to refuse.
  EXPECT_EQ(remix(json::array({a, a, a, a, a})),
            (std::pair<std::string, std::string>{"bad_args", "remix needs 1-4 --ref PATH images"}));
  EXPECT_EQ(error_of(image_tool(*pin, "create", {{"prompt", "   "}, {"outputPath", "~/r.png"}}, s)),
            (std::pair<std::string, std::string>{"bad_args", "create needs a --prompt"}));
  // Blank text, null and a number are all answered as if the input had not been given.
  for (json input : {json("   "), json(nullptr), json(3)})
    EXPECT_EQ(error_of(image_tool(*pin, "edit", {{"prompt", "p"}, {"inputPath", input}, {"outputPath", "~/r.png"}}, s)),
              (std::pair<std::string, std::string>{"bad_args", "inputPath is required for image.edit"}));
  EXPECT_EQ(error_of(image_tool(*pin, "create", {{"prompt", "p"}, {"outputPath", "  "}}, s)),
            (std::pair<std::string, std::string>{"bad_args", "outputPath is required"}));
  // A value that is not an array counts as absent, while an array holding a non-string, as above,
  // gets a message about its elements.
  EXPECT_EQ(remix(json("x")), (std::pair<std::string, std::string>{"bad_args", "referencePaths is required"}));
  // The prompt is missing too, but the unknown operation is what gets reported.
  EXPECT_EQ(error_of(image_tool(*pin, "paint", {{"outputPath", "~/r.png"}}, s)),
            (std::pair<std::string, std::string>{"bad_args", R"(unknown image operation "paint")"}));
  EXPECT_TRUE(sent.empty());
}

// The dispatcher judged the input by its name; the file behind that name may change before the
// executor opens it. What is opened is judged again.
TEST_F(ImagePipeline, AnInputLinkSwappedInAfterAdmissionCannotReachAProtectedFile) {
  write_file(home.path() / ".ssh" / "id_ed25519", "secret key");
  const stdfs::path link = home.path() / "photo.png";
  // The link has a harmless name in the home directory, so only a check of the file it leads to
  // can refuse it.
  stdfs::create_symlink(home.path() / ".ssh" / "id_ed25519", link);
  ImageSeams s = seams(ok_reply(kPng));
  auto edited = image_tool(*pin, "edit", {{"prompt", "p"}, {"inputPath", link.string()}, {"outputPath", "~/e.png"}}, s);
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().kind, "protected_path") << edited.error().message;
  // An ordinary first reference does not help: one protected file among them refuses the whole
  // request.
  auto remixed = image_tool(
      *pin, "remix",
      {{"prompt", "p"}, {"referencePaths", {file("ok.png", "a"), link.string()}}, {"outputPath", "~/e.png"}}, s);
  ASSERT_FALSE(remixed);
  EXPECT_EQ(remixed.error().kind, "protected_path");
  // Nothing was sent, so the refusal came before the file's content could leave in a request.
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(stdfs::exists(home.path() / "e.png"));
}

}  // namespace
}  // namespace orrivel::image
