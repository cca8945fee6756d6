// The read-only host pin on copies of a real binary (the path seam) and on the running test
// executable itself.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/local_tool_host.h"
#include "bridge/secure_random.h"
#include "support/temp_home.h"

namespace orrivel::local_tool_host {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Exercises the sequence of attesting an executable, pinning the identity found, and verifying the
// pin later. Each test gets a directory of its own with a copy of /bin/true, so the file can be
// touched, replaced or removed while the system binary stays as it is. path_attestor aims a pin at
// such a path, and host_attestor at the running test program. The cases check which changes are
// noticed, and which error kind and message come out of the attestation and of the pin built on
// it.
class HostPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run side by side out of each other's
    // directories.
    dir_ = stdfs::temp_directory_path() / ("host-pin-" + random_hex(6));
    stdfs::create_directories(dir_);
    exe_ = dir_ / "orrivel-copy";
    stdfs::copy_file("/bin/true", exe_);
    // Replaces the mode that copy_file carried over, so the owner can read, write and run the
    // copy.
    stdfs::permissions(exe_, stdfs::perms::owner_all);
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Sets access and modification time alike, to whole seconds. A failed ASSERT in here only
  // returns from this helper, so the failure is recorded but the calling test runs on.
  static void set_mtime(const stdfs::path& p, time_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  stdfs::path dir_;
  stdfs::path exe_;
};

TEST_F(HostPinTest, AttestsTheWholeFileAndItsPath) {
  auto identity = attest_executable_at(exe_);
  ASSERT_TRUE(identity) << identity.error().message;
  // The expected hash and size come from a separate read of the whole file, so an attestation that
  // stopped early would fail.
  std::string bytes = read_file(exe_);
  EXPECT_EQ(identity->content_sha256, sha256_hex(bytes));
  EXPECT_EQ(identity->path_sha256, sha256_hex(exe_.native()));
  EXPECT_EQ(identity->file_size, bytes.size());
  EXPECT_EQ(identity->attestation, "content-hash-unattested");
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  // The seconds are widened before the multiplication, so the product is formed in 128 bits. For
  // example, 2 s and 5 ns give 2'000'000'005.
  EXPECT_TRUE(identity->modified_ns ==
              static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u + st.st_mtim.tv_nsec);
}

TEST_F(HostPinTest, RunningExecutableVerifiesAgainstItself) {
  auto pin = pin_host_read_only(host_attestor());
  ASSERT_TRUE(pin) << pin.error().message;
  EXPECT_TRUE(verify_host_pin(*pin));
  // On Linux this link names the file of the running process, so the pin must have hashed that
  // resolved path and not the link's own name.
  EXPECT_EQ(pin->identity.path_sha256, sha256_hex(stdfs::read_symlink("/proc/self/exe").native()));
}

TEST_F(HostPinTest, ChangesAfterThePinAreCaught) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas can capture nothing and must derive every path from
    // exe.
    void (*change)(const stdfs::path& exe);
    const char* message;
  };
  const Case cases[] = {
      // Same bytes: only the modification time tells.
      {"touch", [](const stdfs::path& exe) { set_mtime(exe, 1'000'000); }, "read-only host executable identity changed"},
      {"rename-replace",
       [](const stdfs::path& exe) {
         stdfs::path other = exe.parent_path() / "replacement";
         // The replacement is one byte longer and is a new file, so it differs from the pinned one
         // in more than its time.
         write_file(other, read_file(exe) + "x");
         stdfs::permissions(other, stdfs::perms::owner_all);
         stdfs::rename(other, exe);
       },
       "read-only host executable identity changed"},
      {"removed", [](const stdfs::path& exe) { stdfs::remove(exe); },
       "verify read-only host pin: host_identity_unavailable"},
      {"symlink in its place",
       [](const stdfs::path& exe) {
         stdfs::path target = exe.parent_path() / "target";
         // The link leads to the very file that was pinned, with its bytes and time unchanged, so
         // the link itself must cause the refusal.
         stdfs::rename(exe, target);
         stdfs::create_symlink(target, exe);
       },
       "verify read-only host pin: host_identity_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case has altered exe_, and SetUp picks a new random directory. TearDown removes
    // only the last one, so the old one has to go here.
    stdfs::remove_all(dir_);
    SetUp();
    // Differs from the 1'000'000 that the touch case sets, so that case makes a real change.
    set_mtime(exe_, 2'000'000);
    auto pin = pin_host_read_only(path_attestor(exe_));
    ASSERT_TRUE(pin) << pin.error().message;
    // The pin must hold before the change, or the failure below would prove nothing.
    ASSERT_TRUE(verify_host_pin(*pin));
    c.change(exe_);
    auto verified = verify_host_pin(*pin);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, "host_integrity_failed");
    EXPECT_EQ(verified.error().message, c.message);
  }
}

TEST_F(HostPinTest, RefusesFilesThatCannotBeAttested) {
  struct Case {
    const char* what;
    void (*make)(const stdfs::path& p);
    const char* kind;
    std::string message;
  };
  const Case cases[] = {
      {"empty", [](const stdfs::path& p) { write_file(p, ""); }, "host_identity_invalid",
       "current executable must be a bounded regular file"},
      {"one byte over 512 MiB",
       [](const stdfs::path& p) {
         write_file(p, "");
         // The smallest size past the limit, so an off-by-one in the bound would show.
         stdfs::resize_file(p, kMaxExecutableBytes + 1);  // sparse: no disk used
       },
       "host_identity_invalid", "current executable must be a bounded regular file"},
      {"directory", [](const stdfs::path& p) { stdfs::create_directory(p); }, "host_identity_invalid",
       "current executable descriptor is not a regular file"},
      {"symbolic link", [](const stdfs::path& p) { stdfs::create_symlink("/bin/true", p); }, "host_identity_unavailable",
       "open current executable without symlink following: Too many levels of symbolic links"},
      {"missing", [](const stdfs::path&) {}, "host_identity_unavailable",
       "open current executable without symlink following: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has its own path inside dir_, so the directory needs no reset between rounds.
    stdfs::path p = dir_ / (std::string("bad-") + c.what);
    c.make(p);
    auto identity = attest_executable_at(p);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().kind, c.kind);
    EXPECT_EQ(identity.error().message, c.message);
    // The same path seen through a pin: the outer kind is host_integrity_failed and the
    // attestation's kind survives as the end of the message, as in "establish read-only host pin:
    // host_identity_invalid".
    auto pin = pin_host_read_only(path_attestor(p));
    ASSERT_FALSE(pin);
    EXPECT_EQ(pin.error().kind, "host_integrity_failed");
    EXPECT_EQ(pin.error().message, std::string("establish read-only host pin: ") + c.kind);
  }
}

}  // namespace
}  // namespace orrivel::local_tool_host
