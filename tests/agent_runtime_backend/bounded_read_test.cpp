// The bounded small-file read against the files an attacker could put at the marker's path.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bridge/agent_runtime_backend/bounded_read.h"
#include "support/temp_home.h"

namespace orrivel::agent_runtime_backend {
namespace {

namespace stdfs = std::filesystem;

// The size limit is 200 bytes inclusive: "exact" is read whole and "over", one byte longer, is
// refused. An empty file is a valid read that gives an empty string.
TEST(BoundedReadTest, ReadsOnlyPlainSingleLinkSmallFiles) {
  testing::TempHome home;
  const stdfs::path d = home.path();
  testing::write_file(d / "empty", "");
  testing::write_file(d / "exact", std::string(200, 'a'));
  testing::write_file(d / "over", std::string(201, 'a'));
  testing::write_file(d / "linked", "tenant");
  // Raises the link count of "linked" to 2. Its content equals that of "target", so the link count
  // alone explains the refusal.
  stdfs::create_hard_link(d / "linked", d / "linked-too");
  testing::write_file(d / "target", "tenant");
  // Points at a file that reads fine under its own name, so the refusal concerns the link and not
  // what it leads to.
  stdfs::create_symlink(d / "target", d / "symlink");
  stdfs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);

  struct Case {
    const char* name;
    bool ok;
    std::string expected;  // the bytes, or the error message
  };
  const Case cases[] = {
      {"empty", true, ""},
      {"exact", true, std::string(200, 'a')},
      {"target", true, "tenant"},
      {"over", false, "bounded shadow file must be a regular file within the size limit"},
      {"dir", false, "bounded shadow file must be a regular file within the size limit"},
      // Non-blocking open: a FIFO is refused at once instead of waiting for a writer.
      {"fifo", false, "bounded shadow file must be a regular file within the size limit"},
      {"linked", false, "bounded evidence file must have exactly one link"},
      {"symlink", false, "Too many levels of symbolic links"},
      {"absent", false, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = check_bounded_evidence_file(d / c.name);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? *read : read.error().message);
    if (c.ok) EXPECT_EQ(*read, c.expected);
    else {
      // The refusals share one kind, so the message is what tells them apart. For the symlink and
      // the absent file it is the system's own error text.
      EXPECT_EQ(read.error().kind, "io_failed");
      EXPECT_EQ(read.error().message, c.expected);
    }
  }
}

}  // namespace
}  // namespace orrivel::agent_runtime_backend
