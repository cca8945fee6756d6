/*
 * Checks the services that the rest of the program builds on: finding the home and data
 * directories, file modes, time stamps, digests, the wording of file errors, the audit log and the
 * stored profile. Tests on the TempHomeTest fixture work below a temporary home and compare what
 * the services return with what they leave on disk. Some of them change state of the whole
 * process, namely the environment, the umask and the cached authority identity. The umask and the
 * identity are put back within the test that changes them.
 */
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bridge/audit.h"
#include "bridge/clock.h"
#include "bridge/codec.h"
#include "bridge/error.h"
#include "bridge/paths.h"
#include "bridge/profile.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel {
namespace {

using testing::read_file;
using testing::TempHomeTest;
using testing::write_file;

using SharedServices = TempHomeTest;

// Blank means empty or nothing but white space: " \t" in HOME gives way to USERPROFILE, while " /h
// " counts as filled. With no filled variable there is no result at all.
TEST_F(SharedServices, HomeDirTakesTheFirstNonBlankVariable) {
  struct Case {
    const char* home;  // nullptr: unset
    const char* userprofile;
    std::optional<std::string> path;
    std::string variable;
  } cases[] = {
      {"/h", "/u", "/h", "HOME"},
      {nullptr, "/u", "/u", "USERPROFILE"},
      {" \t", "/u", "/u", "USERPROFILE"},
      {"", nullptr, std::nullopt, ""},
      {" /h ", nullptr, " /h ", "HOME"},  // used untrimmed
  };
  for (const auto& c : cases) {
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    c.userprofile ? setenv("USERPROFILE", c.userprofile, 1) : unsetenv("USERPROFILE");
    auto home_dir = home_dir_with_source();
    ASSERT_EQ(home_dir.has_value(), c.path.has_value()) << (c.home ? c.home : "(unset)");
    if (home_dir) {
      EXPECT_EQ(home_dir->path.string(), *c.path);
      EXPECT_EQ(home_dir->variable, c.variable);
    }
  }
  // The last case leaves HOME set to " /h ", so it has to be cleared before the missing home can
  // be seen.
  unsetenv("HOME");
  unsetenv("USERPROFILE");
  EXPECT_FALSE(state_dir());
  EXPECT_EQ(ensure_state_dir().error(), io_failed_error("neither HOME nor USERPROFILE set"));
}

TEST_F(SharedServices, EnsureStateDirCreatesTheDataDirectory) {
  auto dir = ensure_state_dir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, home.path() / ".orrivel-studio");
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  // With a regular file as the home, creating a directory below it fails for every user, root
  // included, which a permission bit would not ensure.
  write_file(home.path() / "file", "x");
  setenv("HOME", (home.path() / "file").c_str(), 1);
  auto blocked = ensure_state_dir();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, "io_failed");
  // Only the start of the message is compared, as the rest depends on the system's error.
  EXPECT_EQ(blocked.error().message.rfind("mkdir state dir: ", 0), 0u);
}

TEST_F(SharedServices, TheDataDirectoryIsOwnerOnlyWhateverTheUmask) {
  // Under this umask a plain mkdir gives 0777 & ~002 = 0775, so 0700 on the data directory can
  // only come from make_dir_all itself. The old mask is restored before the assertions, because a
  // failing ASSERT leaves the function at once.
  const mode_t was = ::umask(002);
  const auto made = make_dir_all(home.path() / ".orrivel-studio" / "captures");
  const auto other = make_dir_all(home.path() / "Documents" / "notes");
  ::umask(was);
  // The result is an error code, so false means success.
  ASSERT_FALSE(made) << made.message();
  ASSERT_FALSE(other) << other.message();
  struct stat st {};
  ASSERT_EQ(::stat((home.path() / ".orrivel-studio").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Directories elsewhere keep the umask's mode.
  ASSERT_EQ(::stat((home.path() / "Documents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST(Clock, CivilDatesAndIsoForms) {
  // The cases cover a leap day in a century year, the last second of a year, times before 1970 and
  // a year padded to four digits. For -1 the day has to be rounded down: day -1 and second 86399
  // give 23:59:59 on the day before, where division towards zero would stay on day 0.
  struct Case {
    int64_t secs;
    std::string iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1798761599, "2026-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_iso8601_secs(c.secs), c.iso);
  EXPECT_EQ(format_iso8601_ms(1700000000123), "2023-11-14T22:13:20.123Z");
  // The date takes 10 characters, the T 1, the time 8, the milliseconds with their point 4 and the
  // Z 1, which makes 24. The audit test relies on this width.
  EXPECT_EQ(now_iso8601_ms().size(), 24u);
  // A clock counting seconds by mistake would fall far below this bound.
  EXPECT_GT(now_ms(), 1700000000000u);
}

TEST(Digests, KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex_encode(hmac_sha256("key", "The quick brown fox jumps over the lazy dog")),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(random_hex(0), "");
  const std::string r = random_hex(16);
  // The argument counts bytes, and each byte becomes two hex digits.
  EXPECT_EQ(r.size(), 32u);
  EXPECT_EQ(r.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(r, random_hex(16));
}

// Sizes around the 64 KiB read and the bound; the digest is the one of the bytes whole.
TEST_F(SharedServices, DescriptorDigestStreamsTheWholeFileWithinItsBound) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65'535}, std::size_t{65'536}, std::size_t{200'001}}) {
    std::string bytes(size, '\0');
    // The i / 251 term keeps the 64 KiB blocks from being alike. Since i * 7 repeats every 256
    // bytes, block two would otherwise equal block one, and a block hashed twice or out of order
    // would go unnoticed. With it, byte 65,536 is 261 mod 256 = 5, where byte 0 is 0.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    const auto path = home.path() / ("f" + std::to_string(size));
    testing::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto whole = sha256_hex_of_descriptor(fd, size);
    ASSERT_TRUE(whole) << size;
    EXPECT_EQ(whole->hex, sha256_hex(bytes)) << size;
    EXPECT_EQ(whole->bytes, size);
    // An empty file is left out because size - 1 would wrap round to the largest size_t and bound
    // nothing.
    if (size > 0) {
      // The descriptor is used again without a seek, so the file must be found too long wherever
      // the first call left the offset.
      auto over = sha256_hex_of_descriptor(fd, size - 1, ReadInterrupts::fail);
      ASSERT_FALSE(over) << size;
      EXPECT_TRUE(over.error().too_large);
    }
    ::close(fd);
  }
  auto closed = sha256_hex_of_descriptor(-1, 10);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().err, EBADF);
  EXPECT_FALSE(closed.error().too_large);
}

TEST(FileIoError, SortsTheErrorKinds) {
  EXPECT_EQ(file_io_error("/p", std::make_error_code(std::errc::file_exists)),
            (ErrorRecord{"already_exists", "/p already exists"}));
  EXPECT_EQ(file_io_error("/p", std::make_error_code(std::errc::permission_denied)).kind, "permission_denied");
  EXPECT_EQ(file_io_error("/p", std::make_error_code(std::errc::io_error)),
            (ErrorRecord{"io_error", "/p: Input/output error"}));
}

TEST_F(SharedServices, NotFoundHintListsOrCorrectsTheSpelling) {
  const auto dir = home.path() / "docs";
  std::filesystem::create_directories(dir);
  auto hint = [](const std::filesystem::path& p) {
    return file_io_error(p, std::make_error_code(std::errc::no_such_file_or_directory)).message;
  };
  // This has to run before any file is written, while the directory is still empty.
  EXPECT_EQ(hint(dir / "x"), (dir / "x").string() + " does not exist, and " + dir.string() + " is empty");
  write_file(dir / "Report.TXT", "");
  write_file(dir / ".hidden", "");
  EXPECT_EQ(hint(dir / "report.txt"), (dir / "report.txt").string() + " does not exist. " +
                                          (dir / "Report.TXT").string() + " does — use that exact spelling.");
  // Thirteen files, f10 to f22, join Report.TXT to make 14 visible names. Twelve are listed, up to
  // f20, and the other 2 are counted; .hidden is neither listed nor counted. Report.TXT comes
  // first because the order is by byte value, with capitals before small letters.
  for (int i = 0; i < 13; ++i) write_file(dir / ("f" + std::to_string(i + 10)), "");
  EXPECT_EQ(hint(dir / "zzz"), (dir / "zzz").string() + " does not exist. " + dir.string() +
                                   " contains: Report.TXT, f10, f11, f12, f13, f14, f15, f16, f17, f18, f19, f20, "
                                   "and 2 more");
  EXPECT_EQ(hint(home.path() / "nope" / "x"), (home.path() / "nope" / "x").string() + " does not exist");
}

TEST_F(SharedServices, AuditLineHasTheFilledFieldsInOrder) {
  // The identity outlives a single test, so it is cleared here for the null tenant of the first
  // line and again after the last append for the tests that follow.
  set_cached_authority_identity(std::nullopt);
  ASSERT_TRUE(audit_log_append({.kind = "agent.halt.engaged",
                                .severity = "warning",
                                .summary = "Halt",
                                .surface = "desktop",
                                .details = {{"b", 1}, {"a", "x"}}}));
  set_cached_authority_identity(AuthorityIdentity{"tenant-7", "actor"});
  // A blank tenantId counts as not given and is replaced by the cached tenant-7; the filled one in
  // the next call wins over the cache.
  ASSERT_TRUE(audit_log_append({.kind = "k2", .severity = "info", .summary = "s", .surface = "self_healing",
                                .tenantId = "  "}));
  ASSERT_TRUE(audit_log_append({.kind = "k3", .severity = "info", .summary = "s", .surface = "x",
                                .tenantId = "own", .emittedAt = "2020-01-01T00:00:00.000Z",
                                .appVersion = "9", .osVersion = "macos"}));
  set_cached_authority_identity(std::nullopt);

  const auto path = home.state_dir() / "audit.log.jsonl";
  const std::string log = read_file(path);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(log.substr(start, end - start));
  ASSERT_EQ(lines.size(), 3u);
  // Ends just before the time stamp, whose value cannot be known beforehand; the check of the tail
  // skips its 24 characters. The outer fields keep a fixed order, while the keys inside details
  // come out sorted, a before b.
  const std::string prefix =
      R"({"kind":"agent.halt.engaged","severity":"warning","summary":"Halt","surface":"desktop","tenantId":null,)"
      R"("details":{"a":"x","b":1},"emittedAt":")";
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[0].substr(prefix.size() + 24), R"(","appVersion":"0.2.76","osVersion":"linux"})");
  EXPECT_NE(lines[1].find(R"("tenantId":"tenant-7","details":null)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], R"({"kind":"k3","severity":"info","summary":"s","surface":"x","tenantId":"own","details":null,)"
                      R"("emittedAt":"2020-01-01T00:00:00.000Z","appVersion":"9","osVersion":"macos"})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SharedServices, LoadProfileFallsBackToTheDefault) {
  const auto path = home.state_dir() / "profile.json";
  // The cast gives the braced list a single element type, without which it could not be deduced.
  // The last text holds 2^32, one more than an unsigned 32-bit number can carry.
  for (const char* stored : {static_cast<const char*>(nullptr), "", "garbage{", "[1,2]", R"({"user":{"name":5}})",
                             R"({"version":4294967296})"}) {
    std::filesystem::remove(path);
    if (stored) write_file(path, stored);
    Profile p = load_profile();
    EXPECT_EQ(p.agent.name, "Lumivane") << (stored ? stored : "(missing)");
    EXPECT_FALSE(p.fullControlGranted.has_value());
    EXPECT_EQ(p.user.name, "");
  }
}

TEST_F(SharedServices, ProfileRoundTripIsOwnerOnly) {
  Profile p;
  p.user = {"Ada", "she/her"};
  p.agent = {"Orri", "brief"};
  p.savedAt = "2026-01-01T00:00:00.000Z";
  // An explicit false has to come back as false and not as absent, which is what the default
  // profile holds.
  p.fullControlGranted = false;
  ASSERT_TRUE(write_profile(p));
  const auto path = home.state_dir() / "profile.json";
  // The text is compared byte for byte: members in this order and not sorted, two spaces of
  // indent, null for the time left unset, and no line feed at the end.
  EXPECT_EQ(read_file(path), R"({
  "user": {
    "name": "Ada",
    "pronouns": "she/her"
  },
  "agent": {
    "name": "Orri",
    "style": "brief"
  },
  "savedAt": "2026-01-01T00:00:00.000Z",
  "fullControlGranted": false,
  "fullControlGrantedAt": null,
  "version": 1
})");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Profile back = load_profile();
  EXPECT_EQ(back.user.name, "Ada");
  EXPECT_EQ(back.agent.style, "brief");
  EXPECT_EQ(back.fullControlGranted, std::optional<bool>(false));
  EXPECT_EQ(back.savedAt, p.savedAt);
}

}  // namespace
}  // namespace orrivel
