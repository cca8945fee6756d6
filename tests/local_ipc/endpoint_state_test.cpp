// The published endpoint record: publication into a temporary HOME, and every file an attacker
// could leave in its place.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "bridge/local_ipc/endpoint_state.h"
#include "support/temp_home.h"

namespace orrivel::local_ipc {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

const std::string kToken(64, 'a');
const std::string kValid = R"({"port":4242,"token":")" + kToken + "\"}\n";

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class EndpointStateTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    dir_ = home.state_dir();
    stdfs::create_directory(dir_);
    stdfs::permissions(dir_, stdfs::perms::owner_all);
    path_ = dir_ / "cli-endpoint.json";
  }
  void put(const std::string& bytes, mode_t mode = 0600) {
    stdfs::remove(path_);
    write_file(path_, bytes);
    ::chmod(path_.c_str(), mode);
  }
  stdfs::path dir_;
  stdfs::path path_;
};

TEST_F(EndpointStateTest, PublishesAnOwnerOnlyRecordThatReadsBack) {
  stdfs::remove(dir_);
  auto path = local_ipc_endpoint_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, path_);
  auto published = publish_endpoint_state(*path, 51234);
  ASSERT_TRUE(published) << published.error().message;
  EXPECT_EQ(published->port, 51234);
  EXPECT_TRUE(std::regex_match(published->token, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(read_file(path_), R"({"port":51234,"token":")" + published->token + "\"}\n");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(dir_), 0700u);  // created for it
  auto back = check_local_ipc_endpoint_state(path_);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->token, published->token);

  // The next start replaces it with a new token; no temporary file is left behind.
  auto again = publish_endpoint_state(path_, 51235);
  ASSERT_TRUE(again);
  EXPECT_NE(again->token, published->token);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);
}

TEST_F(EndpointStateTest, PublicationRefusesWhatItMustNotReplace) {
  struct Case {
    const char* what;
    void (*make)(const stdfs::path& dir, const stdfs::path& path);
    ErrorRecord error;
  };
  const Case cases[] = {
      {"symlink at the path",
       [](const stdfs::path& d, const stdfs::path& p) {
         write_file(d / "elsewhere", "keep");
         stdfs::create_symlink(d / "elsewhere", p);
       },
       {"permission_denied", "local IPC endpoint state must be a regular non-symlink file"}},
      {"directory at the path", [](const stdfs::path&, const stdfs::path& p) { stdfs::create_directory(p); },
       {"permission_denied", "local IPC endpoint state must be a regular non-symlink file"}},
      {"group-writable directory", [](const stdfs::path& d, const stdfs::path&) { ::chmod(d.c_str(), 0770); },
       {"permission_denied", "local IPC endpoint directory is not owner-controlled"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdfs::remove_all(dir_);
    SetUp();
    c.make(dir_, path_);
    auto published = publish_endpoint_state(path_, 80);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.error);
    for (const auto& entry : stdfs::directory_iterator(dir_))
      EXPECT_EQ(entry.path().filename().string().find(".cli-endpoint.json."), std::string::npos) << entry.path();
  }
  EXPECT_EQ(publish_endpoint_state("cli-endpoint.json", 80).error(),
            (ErrorRecord{"invalid_input", "local IPC endpoint state has no parent directory"}));
  // A directory that is a link.
  stdfs::remove_all(dir_);
  stdfs::create_directory(home.path() / "real");
  stdfs::create_symlink(home.path() / "real", dir_);
  EXPECT_EQ(publish_endpoint_state(path_, 80).error(),
            (ErrorRecord{"permission_denied", "local IPC endpoint directory must be a real directory"}));
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error(),
            (ErrorRecord{"permission_denied", "local IPC endpoint directory must be a real directory"}));
}

TEST_F(EndpointStateTest, ReaderRefusesEveryFileButAnOwnerOnlyValidRecord) {
  const ErrorRecord owner_only{"permission_denied", "local IPC endpoint state must be an owner-only regular file"};
  const ErrorRecord malformed{"invalid_data", "local IPC endpoint state is malformed"};
  const ErrorRecord too_large{"invalid_data", "local IPC endpoint state exceeds its size limit"};
  auto with_token = [](const std::string& token) { return R"({"port":4242,"token":")" + token + "\"}"; };
  struct Case {
    const char* what;
    std::string bytes;
    mode_t mode;
    std::optional<ErrorRecord> error;
  };
  std::string padded = kValid;
  padded.resize(1024, ' ');
  std::string over = kValid;
  over.resize(1025, ' ');
  const Case cases[] = {
      {"valid", kValid, 0600, std::nullopt},
      {"valid without line feed", with_token(kToken), 0600, std::nullopt},
      {"1,024 bytes", padded, 0600, std::nullopt},
      {"1,025 bytes of valid JSON and blanks", over, 0600, too_large},
      {"mode 0644", kValid, 0644, owner_only},
      {"mode 0640", kValid, 0640, owner_only},
      {"mode 0400", kValid, 0400, owner_only},
      {"mode 0700", kValid, 0700, owner_only},
      {"upper-case token", with_token(std::string(63, 'a') + "A"), 0600, malformed},
      {"63-character token", with_token(std::string(63, 'a')), 0600, malformed},
      {"non-hex token", with_token(std::string(63, 'a') + "g"), 0600, malformed},
      {"port 0", R"({"port":0,"token":")" + kToken + "\"}", 0600, malformed},
      {"port 65536", R"({"port":65536,"token":")" + kToken + "\"}", 0600, malformed},
      {"port as text", R"({"port":"1","token":")" + kToken + "\"}", 0600, malformed},
      {"token as number", R"({"port":1,"token":5})", 0600, malformed},
      {"extra key", R"({"port":1,"token":")" + kToken + R"(","pid":1})", 0600, malformed},
      {"repeated key", R"({"port":1,"port":2,"token":")" + kToken + "\"}", 0600, malformed},
      {"missing token", R"({"port":1})", 0600, malformed},
      {"trailing text", kValid + "x", 0600, malformed},
      {"an array", "[4242]", 0600, malformed},
      {"empty", "", 0600, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.bytes, c.mode);
    auto read = check_local_ipc_endpoint_state(path_);
    if (!c.error) {
      ASSERT_TRUE(read) << read.error().message;
      EXPECT_EQ(read->port, 4242);
      EXPECT_EQ(read->token, kToken);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), *c.error);
    }
  }
}

TEST_F(EndpointStateTest, ReaderRefusesLinksFifosAndForeignDirectories) {
  put(kValid);
  stdfs::create_hard_link(path_, dir_ / "second-link");
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error().message,
            "local IPC endpoint state must be an owner-only regular file");
  stdfs::remove(dir_ / "second-link");

  stdfs::rename(path_, dir_ / "real.json");
  stdfs::create_symlink(dir_ / "real.json", path_);
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error(),
            (ErrorRecord{"permission_denied", "local IPC endpoint state must not be a symbolic link"}));
  stdfs::remove(path_);

  // Opened non-blocking: a FIFO of the right mode is refused at once instead of hanging the reader.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error().message,
            "local IPC endpoint state must be an owner-only regular file");
  stdfs::remove(path_);

  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error().kind, "not_found");

  put(kValid);
  ::chmod(dir_.c_str(), 0720);
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error(),
            (ErrorRecord{"permission_denied", "local IPC endpoint directory is not owner-controlled"}));
  ::chmod(dir_.c_str(), 0702);
  EXPECT_EQ(check_local_ipc_endpoint_state(path_).error().message, "local IPC endpoint directory is not owner-controlled");
}

TEST(EndpointPathTest, NeedsAHomeDirectory) {
  testing::ScopedEnv home("HOME", std::nullopt);
  testing::ScopedEnv profile("USERPROFILE", std::nullopt);
  EXPECT_EQ(local_ipc_endpoint_path().error(), (ErrorRecord{"not_found", "neither HOME nor USERPROFILE is set"}));
}

TEST(TokenMatchTest, MatchesOnlyTheSameToken) {
  const std::string token = std::string(63, 'b') + "c";
  EXPECT_TRUE(ipc_token_matches(token, token));
  EXPECT_FALSE(ipc_token_matches(token, std::string(63, 'b') + "d"));
  EXPECT_FALSE(ipc_token_matches(token, std::string(63, 'b')));
  EXPECT_FALSE(ipc_token_matches(token, token + "c"));
  EXPECT_FALSE(ipc_token_matches(token, ""));
  EXPECT_FALSE(ipc_token_matches(token, std::string(63, 'B') + "C"));
}

TEST(SendRequestTest, ReadsTextAndIgnoresOtherKeys) {
  auto ok = parse_send_request(R"({"text":"hi","source":"cli"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->text, "hi");
  EXPECT_EQ(parse_send_request("{}").error().message, "missing field `text`");
  EXPECT_EQ(parse_send_request(R"({"text":5})").error().message, "invalid type: integer `5`, expected a string");
  EXPECT_EQ(parse_send_request("[]").error().message, "invalid type: sequence, expected struct SendRequest");
  EXPECT_FALSE(parse_send_request(R"({"text":"a"} x)"));
  EXPECT_FALSE(parse_send_request(R"({"text":"a","text":"b"})"));
}

}  // namespace
}  // namespace orrivel::local_ipc
