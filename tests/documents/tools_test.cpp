// The mutating document tools as the dispatcher calls them: host pin, effect gate, output path
// checks, the package written once under a rollback contract that can put the old file back,
// and the write-then-read, append and replace round trips.
#include <unistd.h>

#include <regex>

#include "bridge/files/rollback.h"
#include "bridge/input_halt.h"
#include "bridge/local_tool_broker/documents_tools.h"
#include "bridge/secure_random.h"
#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;
namespace stdfs = std::filesystem;
using namespace orrivel::local_tool_broker;
using nlohmann::json;

const files::RollbackScope kScope{"tenant-1", "device-1", "turn-1"};
constexpr std::chrono::nanoseconds kTtl = std::chrono::minutes(10);

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class DocumentTools : public DocumentsTest {
 protected:
  void TearDown() override {
    release_halt();
    close_approval_input_latch();
  }
  Result<nlohmann::ordered_json> write(std::string_view path, const json& blocks) {
    return documents_write_tool(pin_, kScope, kTtl, path, blocks);
  }
  Result<nlohmann::ordered_json> append(std::string_view path, const json& blocks) {
    return documents_append_tool(pin_, kScope, kTtl, path, blocks);
  }
  Result<nlohmann::ordered_json> replace(std::string_view source, std::string_view output,
                                         const std::vector<docs::DocxEdit>& edits) {
    return documents_replace_tool(pin_, kScope, kTtl, source, output, edits);
  }
  std::string read_text(std::string_view path) {
    auto r = documents_read_tool(pin_, path, 0, 40000);
    EXPECT_TRUE(r) << r.error().message;
    return r ? (*r)["content"].get<std::string>() : "";
  }
  static void expect_error(const Result<nlohmann::ordered_json>& r, std::string_view kind, std::string_view message) {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
  }
};

const json kBlocks = json::array({{{"type", "title"}, {"text", "Plan"}},
                                  {{"type", "paragraph"}, {"text", "Ship **soon**."}},
                                  {{"type", "bullets"}, {"items", {"a", "b"}}}});

TEST_F(DocumentTools, WriteReadsBackAndIsDeterministicAndRestorable) {
  auto first = write("plan.docx", kBlocks);
  ASSERT_TRUE(first) << first.error().kind << ": " << first.error().message;
  EXPECT_EQ(keys_of(*first), (std::vector<std::string>{"assetId", "outputPath", "paragraphs", "bytes", "rollbackReference"}));
  const std::string bytes = read_file(home.path() / "plan.docx");
  EXPECT_EQ((*first)["assetId"], "local-file:sha256:" + sha256_hex(bytes));
  EXPECT_EQ((*first)["outputPath"], (home.path() / "plan.docx").string());
  EXPECT_EQ((*first)["paragraphs"], 4);
  EXPECT_EQ((*first)["bytes"], bytes.size());
  EXPECT_TRUE(std::regex_match((*first)["rollbackReference"].get<std::string>(),
                               std::regex("rollback-v2-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(read_text("plan.docx"), "Plan\nShip soon.\na\nb");

  // The same blocks over the existing file: the same bytes, and the contract puts back what
  // was there before; the first contract removes the file it created.
  write_file(home.path() / "plan.docx", "previous bytes");
  auto second = write("plan.docx", kBlocks);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*second)["assetId"], (*first)["assetId"]);
  EXPECT_EQ(read_file(home.path() / "plan.docx"), bytes);
  auto contract = files::open_rollback_reference((*second)["rollbackReference"].get<std::string>(), kScope);
  ASSERT_TRUE(contract) << contract.error().message;
  ASSERT_TRUE(files::restore_under_rollback_lock(*contract, kScope));
  EXPECT_EQ(read_file(home.path() / "plan.docx"), "previous bytes");

  auto fresh = write("fresh.docx", kBlocks);
  ASSERT_TRUE(fresh);
  auto created = files::open_rollback_reference((*fresh)["rollbackReference"].get<std::string>(), kScope);
  ASSERT_TRUE(created && files::restore_under_rollback_lock(*created, kScope));
  EXPECT_FALSE(stdfs::exists(home.path() / "fresh.docx"));
}

TEST_F(DocumentTools, RefusalsComeInOrderAndWriteNothing) {
  stdfs::create_directory(home.path() / "dir.docx");
  write_file(home.path() / "target.docx", "t");
  stdfs::create_symlink(home.path() / "target.docx", home.path() / "link.docx");
  expect_error(write("link.docx", kBlocks), "unsafe_output_path", "outputPath is a symbolic link");
  expect_error(write("dir.docx", kBlocks), "unsafe_output_path",
               "outputPath must be an existing regular file or an unborn file");
  expect_error(write("notes.txt", kBlocks), "unsupported_document",
               (home.path() / "notes.txt").string() + " is not a .docx document. Native document tools currently support DOCX.");
  expect_error(append("link.docx", json::object()), "invalid_args", "blocks must be an array");

  // Argument shape before the gate, the block rules after it.
  engage_halt("test", false);
  expect_error(write("x.docx", json::array({7})), "invalid_args", "block #1 must be an object");
  auto halted = write("x.docx", json::array());
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().kind, "input_halted");
  EXPECT_EQ(replace("a.docx", "b.docx", {}).error().kind, "input_halted");
  release_halt();
  expect_error(write("x.docx", json::array()), "invalid_args", "blocks must contain at least one block");

  break_pin();
  EXPECT_EQ(write("x.docx", kBlocks).error().kind, "host_integrity_failed");
  EXPECT_FALSE(stdfs::exists(home.path() / "x.docx"));
  EXPECT_EQ(read_file(home.path() / "target.docx"), "t");
}

TEST_F(DocumentTools, AppendUsesTheDocumentsStylesOrFallsBack) {
  ASSERT_TRUE(write("styled.docx", kBlocks));
  const json added = json::array({{{"type", "heading"}, {"text", "Next"}},
                                  {{"type", "bullets"}, {"items", {"x", "y", "z", "w"}}},
                                  {{"type", "numbered"}, {"items", {"n"}}}});
  const std::string before = read_file(home.path() / "styled.docx");
  auto r = append("styled.docx", added);
  ASSERT_TRUE(r) << r.error().kind << ": " << r.error().message;
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"assetId", "sourceAssetId", "path", "paragraphsAdded", "paragraphs",
                                                   "bytes", "listRendering", "rollbackReference"}));
  EXPECT_EQ((*r)["sourceAssetId"], "local-file:sha256:" + sha256_hex(before));
  EXPECT_EQ((*r)["paragraphsAdded"], 6);
  EXPECT_EQ((*r)["paragraphs"], 10);
  EXPECT_EQ((*r)["listRendering"], "native");
  EXPECT_EQ(read_text("styled.docx"), "Plan\nShip soon.\na\nb\nNext\nx\ny\nz\nw\nn");
  bool too_many = false;
  const std::string after = read_file(home.path() / "styled.docx");
  auto archive = docs::zip::Reader::open(after, 100, too_many);
  ASSERT_TRUE(archive);
  const std::string xml = *docs::read_document_xml(*archive);
  EXPECT_NE(xml.find("<w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Next"), std::string::npos);
  EXPECT_NE(xml.find("<w:pStyle w:val=\"ListBullet\"/>"), std::string::npos);
  EXPECT_LT(xml.find("Next"), xml.find("<w:sectPr>"));

  // No styles or numbering, and a root that binds the main namespace as the default one.
  const std::string w(kW);
  put("bare.docx", make_docx({{"word/document.xml", "<document xmlns=\"" + w + "\"><body><p><r><t>old</t></r></p></body></document>"},
                              {"word/media/a.bin", "binary"}}));
  auto bare = append("bare.docx", json::array({{{"type", "title"}, {"text", "T"}}, {{"type", "bullets"}, {"items", {"i"}}},
                                               {{"type", "numbered"}, {"items", {"j", "k"}}}}));
  ASSERT_TRUE(bare) << bare.error().message;
  EXPECT_EQ((*bare)["listRendering"], "text");
  EXPECT_EQ(read_text("bare.docx"), "old\nT\n\xE2\x80\xA2 i\n1. j\n2. k");
  const std::string bare_bytes = read_file(home.path() / "bare.docx");
  auto bare_archive = docs::zip::Reader::open(bare_bytes, 100, too_many);
  const std::string bare_xml = *docs::read_document_xml(*bare_archive);
  EXPECT_NE(bare_xml.find("<w:p" + std::string(docs::w_declaration_attribute()) + "><w:pPr></w:pPr><w:r><w:rPr><w:b/>"),
            std::string::npos)
      << bare_xml;
  EXPECT_EQ(*bare_archive->read(*bare_archive->find("word/media/a.bin"), 100), "binary");
}

TEST_F(DocumentTools, AppendPastTheMainPartLimitIsRefused) {
  const std::string shell = body_xml("<w:p><w:r><w:t></w:t></w:r></w:p>");
  const std::string xml = body_xml("<w:p><w:r><w:t>" + std::string(docs::kDocumentXmlMaxBytes - shell.size() - 10, 'b') +
                                   "</w:t></w:r></w:p>");
  put("full.docx", make_docx({{"word/document.xml", xml}}));
  const std::string before = read_file(home.path() / "full.docx");
  expect_error(append("full.docx", json::array({{{"type", "paragraph"}, {"text", "more"}}})), "document_too_large",
               "the appended document.xml would exceed 8388608 bytes");
  EXPECT_EQ(read_file(home.path() / "full.docx"), before);
}

TEST_F(DocumentTools, PackagesAboveTheRollbackLimitAreReadButNotWritten) {
  // Stored, so the package itself is larger than the 32 MiB a contract may snapshot or publish.
  docs::zip::Writer writer;
  ASSERT_TRUE(writer.add("word/document.xml", body_xml(paragraphs_xml({"big one"})), docs::zip::kDeflated, 0,
                         docs::zip::kDosDate1980, 0644));
  ASSERT_TRUE(writer.add("word/media/video.bin", std::string(33 << 20, 'v'), docs::zip::kStored, 0,
                         docs::zip::kDosDate1980, 0644));
  put("big.docx", *writer.finish());
  EXPECT_EQ(read_text("big.docx"), "big one");
  auto appended = append("big.docx", json::array({{{"type", "paragraph"}, {"text", "more"}}}));
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().kind, "rollback_too_large") << appended.error().message;
  auto copied = replace("big.docx", "copy.docx", {{"big", "huge", false}});
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, "invalid_args");
  EXPECT_TRUE(copied.error().message.ends_with(" bytes exceeds the 33554432-byte cap for a binary write"))
      << copied.error().message;
  EXPECT_FALSE(stdfs::exists(home.path() / "copy.docx"));
}

TEST_F(DocumentTools, ReplaceWritesASeparateCopyAndLeavesTheSource) {
  ASSERT_TRUE(write("src.docx", json::array({{{"type", "paragraph"}, {"text", "The cat sat."}},
                                             {{"type", "paragraph"}, {"text", "A dog ran."}}})));
  const std::string source = read_file(home.path() / "src.docx");
  auto r = replace("src.docx", "out.docx", {{"cat", "lion", false}, {"dog ran", "bird flew", false}});
  ASSERT_TRUE(r) << r.error().kind << ": " << r.error().message;
  EXPECT_EQ(keys_of(*r), (std::vector<std::string>{"assetId", "sourceAssetId", "sourcePath", "outputPath", "replacements",
                                                   "bytes", "rollbackReference"}));
  EXPECT_EQ((*r)["replacements"], 2);
  EXPECT_EQ((*r)["sourceAssetId"], "local-file:sha256:" + sha256_hex(source));
  EXPECT_EQ(read_text("out.docx"), "The lion sat.\nA bird flew.");
  EXPECT_EQ(read_file(home.path() / "src.docx"), source);

  // The same path, also with a doubled slash, before the source is even opened.
  for (std::string other : {std::string("missing.docx"), (home.path() / "missing.docx").string(),
                            home.path().string() + "//missing.docx"})
    expect_error(replace("missing.docx", other, {{"a", "b", false}}), "source_overwrite_refused",
                 "documents.replace always writes a separate revised copy; outputPath must differ from sourcePath");
  stdfs::create_symlink(home.path() / "elsewhere.docx", home.path() / "dangling.docx");
  expect_error(replace("src.docx", "dangling.docx", {{"cat", "x", false}}), "unsafe_output_path",
               "outputPath is a symbolic link");
  expect_error(replace("src.docx", "two.docx", {}), "invalid_args", "edits must contain at least one replacement");
  // The second edit fails: no copy at all.
  auto failed = replace("src.docx", "two.docx", {{"cat", "tiger", false}, {"zebra", "x", false}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, "no_match");
  EXPECT_TRUE(failed.error().message.starts_with("edit #2 of 2 (oldText begins \"zebra\"): ")) << failed.error().message;
  EXPECT_FALSE(stdfs::exists(home.path() / "two.docx"));
  EXPECT_EQ(read_file(home.path() / "src.docx"), source);
}

}  // namespace
}  // namespace orrivel::testing
