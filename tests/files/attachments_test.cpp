// attach_save_file through the app command registry (in process: a 25 MiB argument outgrows a
// command line) and attachments.read as the dispatcher calls it, on a temporary HOME.
#include <sys/stat.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/attachments.h"
#include "bridge/codec.h"
#include "lib/core/commands.h"
#include "tool_fixture.h"

namespace orrivel::attachments {
namespace {

using files::test::FileToolTest;
using orrivel::testing::read_file;
using orrivel::testing::write_file;
namespace stdfs = std::filesystem;

class AttachmentsTest : public FileToolTest {
 protected:
  commands::CommandResult save(const std::string& filename, std::string_view bytes,
                               std::optional<std::string> turn = "turn-1", std::optional<std::string> mime = {}) {
    nlohmann::json args = {{"filename", filename}, {"dataB64", base64_encode(bytes)}};
    if (turn) args["turnId"] = *turn;
    if (mime) args["mime"] = *mime;
    return commands::registry().invoke("attach_save_file", {{"args", args}}, "overlay");
  }
  stdfs::path root() const { return h() / ".orrivel-studio/attachments"; }
  unsigned mode_of(const stdfs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
};

TEST_F(AttachmentsTest, SavesInsideTheTurnFolderOwnerOnly) {
  auto r = save("notes.md", "# hi\n");
  ASSERT_TRUE(r) << r.error().message;
  const stdfs::path stored = root() / "turn-1/notes.md";
  EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"path", stored.string()},
                                               {"size", 5},
                                               {"kind", "text"},
                                               {"displayPath", "~/.orrivel-studio/attachments/turn-1/notes.md"}})
                           .dump());
  EXPECT_EQ(read_file(stored), "# hi\n");
  EXPECT_EQ(mode_of(stored), 0600u);
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / "turn-1"), 0700u);

  // Climbing names stay inside their folder; a missing turn goes to "loose".
  r = save("../../.bashrc", "x", "../../..");
  ASSERT_TRUE(r) << r.error().message;
  const stdfs::path climbed((*r)["path"].get<std::string>());
  EXPECT_EQ(climbed.parent_path().parent_path(), root());
  EXPECT_EQ(climbed.filename().string().find('/'), std::string::npos);
  EXPECT_EQ(climbed.filename().string().find(".."), std::string::npos);
  r = save("a.txt", "x", std::nullopt);
  EXPECT_EQ((*r)["path"], (root() / "loose/a.txt").string());

  for (const std::string& name : std::vector<std::string>{".", "  \t ", std::string("\x01\x7f", 2)}) {
    r = save(name, "x");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(std::regex_match(stdfs::path((*r)["path"].get<std::string>()).filename().string(),
                                 std::regex("attachment-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << (*r)["path"];
  }
  EXPECT_EQ(clean_attachment_name(std::string(300, 'a')).size(), 200u);
  EXPECT_EQ(clean_attachment_name(std::string(199, 'a') + "é"), std::string(199, 'a'));
}

TEST_F(AttachmentsTest, NeverOverwritesNorWritesThroughLinks) {
  ASSERT_TRUE(save("report.pdf", "first"));
  auto second = save("report.pdf", "second");
  ASSERT_TRUE(second);
  const stdfs::path p((*second)["path"].get<std::string>());
  EXPECT_TRUE(std::regex_match(p.filename().string(), std::regex("report-[0-9a-f]{8}\\.pdf")));
  EXPECT_EQ(read_file(root() / "turn-1/report.pdf"), "first");
  EXPECT_EQ(read_file(p), "second");

  // A dangling link under the name is not written through.
  stdfs::create_symlink(h() / "outside.txt", root() / "turn-1/trap.txt");
  auto trapped = save("trap.txt", "payload");
  ASSERT_TRUE(trapped);
  EXPECT_FALSE(stdfs::exists(h() / "outside.txt"));
  EXPECT_NE((*trapped)["path"], (root() / "turn-1/trap.txt").string());

  // A turn folder that is a link to elsewhere is refused.
  stdfs::create_directories(h() / "elsewhere");
  stdfs::create_directory_symlink(h() / "elsewhere", root() / "linked");
  auto linked = save("a.txt", "x", "linked");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, "io");
  EXPECT_TRUE(linked.error().message.starts_with("create_dir " + (root() / "linked").string() + ": "));
  EXPECT_TRUE(stdfs::is_empty(h() / "elsewhere"));
}

TEST_F(AttachmentsTest, SizeBoundsKindsAndDecodeErrors) {
  EXPECT_TRUE(save("big.bin", std::string(kMaxStoredBytes, 'z')));
  auto over = save("big2.bin", std::string(kMaxStoredBytes + 1, 'z'));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, "too_large");
  EXPECT_EQ(over.error().message,
            "attachment is 26214401 bytes (max 26214400 bytes / 25 MiB). Trim it down or share the file via path instead.");

  auto empty = save("e.txt", "");
  EXPECT_EQ(empty.error().message, "attachment is empty (zero bytes)");
  auto bad = commands::registry().invoke("attach_save_file", {{"args", {{"filename", "x"}, {"dataB64", "ab"}}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, "invalid");
  EXPECT_TRUE(bad.error().message.starts_with("base64 decode failed: "));

  struct Case {
    std::string mime, name, kind;
  };
  for (const Case& c : std::vector<Case>{{"IMAGE/PNG", "x", "image"},
                                         {"", "README.MD", "text"},
                                         {"text/plain", "x.bin", "text"},
                                         {"", "photo.webp", "image"},
                                         {"", "archive.zip", "binary"}})
    EXPECT_EQ(attachment_kind(c.mime, c.name), c.kind) << c.mime << " " << c.name;
}

TEST_F(AttachmentsTest, ReadAcceptsOnlySmallTextInsideTheAttachments) {
  auto before = attachments_read_tool(pin(), "/tmp/x");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().message.starts_with("/tmp/x is not an attachment of this conversation (no attachments"));

  ASSERT_TRUE(save("t.txt", "a\tb\nc\n"));
  auto r = attachments_read_tool(pin(), (root() / "turn-1/t.txt").string());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"path", (root() / "turn-1/t.txt").string()},
                                               {"bytes", 6},
                                               {"content", "a\tb\nc\n"},
                                               {"truncated", false}})
                           .dump());

  write_file(h() / "secret.txt", "secret\n");
  stdfs::create_symlink(h() / "secret.txt", root() / "turn-1/escape.txt");
  write_file(root() / "turn-1/bs.txt", "a\bb");
  write_file(root() / "turn-1/latin1.txt", "caf\xe9");
  write_file(root() / "turn-1/big.txt", std::string(kMaxReadBytes + 1, 'a'));
  struct Case {
    std::string path, message;
  };
  for (const Case& c : std::vector<Case>{
           {(root() / "turn-1/escape.txt").string(), "attachment path escapes ~/.orrivel-studio/attachments/"},
           {(root() / "turn-1/../../device.json").string(), "attachment path does not exist"},
           {(h() / "secret.txt").string(), "attachment path escapes ~/.orrivel-studio/attachments/"},
           {(root() / "turn-1").string(), "attachment path is not a file"},
           {(root() / "turn-1/bs.txt").string(), "attachment is not valid text (binary content rejected)"},
           {(root() / "turn-1/latin1.txt").string(), "attachment is not valid UTF-8 text"},
           {(root() / "turn-1/big.txt").string(),
            "attachment is 100001 bytes (max 100000 bytes / 0 MiB). Trim it down or share the file via path instead."},
           {"  ", "attachment path is empty or too long"},
       }) {
    auto got = attachments_read_tool(pin(), c.path);
    ASSERT_FALSE(got) << c.path;
    EXPECT_EQ(got.error().message, c.message) << c.path;
  }
}

}  // namespace
}  // namespace orrivel::attachments
