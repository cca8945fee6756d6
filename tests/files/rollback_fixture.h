// Shared by the rollback tests: a temporary HOME with the store, one scope, and readers of what
// the store holds.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/files/rollback.h"
#include "support/temp_home.h"

namespace orrivel::files::testing {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Folds a result into one string, so a test can pin the error kind and message in a single
// comparison. The success value is dropped: any success reads "ok".
template <class T>
std::string verdict(const Result<T>& r) {
  return r ? "ok" : r.error().kind + ": " + r.error().message;
}

inline std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Uses lstat, so a symlink reports its own mode and not that of its target. The mask drops the
// file type bits, which lets callers compare with plain values such as 0700.
inline mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

class RollbackTest : public ::testing::Test {
 protected:
  orrivel::testing::TempHome home;
  orrivel::testing::ScopedEnv no_fixed_home{"CFFIXED_USER_HOME", std::nullopt};
  RollbackScope scope{"tenant-1", "device-1", "turn-1"};

  stdfs::path h() const { return home.path(); }
  stdfs::path store() const { return home.state_dir() / "private-rollback-v2"; }

  // Both the opening and each step report through ec, so a store that does not exist yet gives an
  // empty list instead of an exception.
  std::vector<stdfs::path> entries() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator(store(), ec); !ec && it != stdfs::directory_iterator(); it.increment(ec))
      out.push_back(it->path());
    return out;
  }

  // Reads the manifest back from disk, so a test sees what was stored and not what the contract
  // object holds. A parse failure is recorded, and the test goes on with a default manifest.
  RollbackManifest manifest_of(const RollbackContract& c) const {
    auto m = parse_rollback_manifest(orrivel::testing::read_file(c.entry_dir / "manifest.json"));
    EXPECT_TRUE(m) << (m ? "" : m.error().message);
    return m ? *m : RollbackManifest{};
  }

  RollbackContract mint(const std::vector<std::string>& targets, RollbackOperation op = RollbackOperation::write) {
    auto c = create_rollback_contract(scope, op, targets, 60s);
    EXPECT_TRUE(c) << verdict(c);
    return c ? *c : RollbackContract{};
  }

  // A governed write of `content` to `path` under a fresh contract.
  Result<GovernedWriteOutcome> governed_write(const std::string& path, const std::string& content) {
    // The contract and the write get the same scope, path and operation. A refused contract comes
    // back as the result, so callers check one error for both steps.
    auto c = create_rollback_contract(scope, RollbackOperation::write, {path}, 60s);
    if (!c) return std::unexpected(c.error());
    return write_file_governed(*c, scope, path, content, RollbackOperation::write);
  }
};

}  // namespace orrivel::files::testing
