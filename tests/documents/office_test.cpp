// What the document tools write opens in real software: Python's ZIP tester and XML parser,
// pandoc and LibreOffice each read the package and find the written text. The appended case
// starts from a package LibreOffice itself wrote, so the rewrite meets a foreign ZIP layout.
// pandoc runs standalone because it lifts a leading Title paragraph into the metadata block.
#include <filesystem>

#include "bridge/local_tool_broker/documents_tools.h"
#include "bridge/process.h"
#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;
namespace stdfs = std::filesystem;
using nlohmann::json;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kPandoc = "/usr/bin/pandoc";
constexpr const char* kLibreOffice = "/usr/bin/libreoffice";

class OfficeSoftware : public DocumentsTest {
 protected:
  process::RunOutcome run(std::vector<std::string> argv) {
    process::RunOptions options;
    options.argv = std::move(argv);
    options.cwd = home.path();
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path().string()}, {"LANG", "C.UTF-8"}};
    options.timeout = std::chrono::minutes(3);
    auto outcome = process::run(options);
    EXPECT_TRUE(outcome) << outcome.error().message;
    if (!outcome) return {};
    EXPECT_EQ(outcome->exit_code, 0) << options.argv[0] << ": " << outcome->err.bytes;
    return *outcome;
  }

  // Every check that the written package must pass, each with the texts it must show.
  void expect_opens(const stdfs::path& docx, const std::vector<std::string>& texts) {
    auto tested = run({kPython, "-m", "zipfile", "-t", docx.string()});
    EXPECT_NE(tested.out.bytes.find("Done testing"), std::string::npos) << tested.out.bytes;
    run({kPython, "-c",
         "import sys, zipfile, xml.dom.minidom as m\n"
         "z = zipfile.ZipFile(sys.argv[1])\n"
         "[m.parseString(z.read(n)) for n in z.namelist() if n.endswith('.xml') or n.endswith('.rels')]\n",
         docx.string()});
    const std::string plain = run({kPandoc, "--standalone", "-f", "docx", "-t", "plain", docx.string()}).out.bytes;
    for (const auto& t : texts) EXPECT_NE(plain.find(t), std::string::npos) << "pandoc: " << t << "\n" << plain;
    if (!stdfs::exists(kLibreOffice)) {
      std::cerr << "[documents-test] LibreOffice is not installed; its conversion check is skipped\n";
      return;
    }
    const stdfs::path out = home.path() / "lo-out";
    run({kLibreOffice, "--headless", "--norestore", "-env:UserInstallation=file://" + (home.path() / "lo").string(),
         "--convert-to", "txt:Text", "--outdir", out.string(), docx.string()});
    const std::string converted = read_file(out / (docx.stem().string() + ".txt"));
    for (const auto& t : texts) EXPECT_NE(converted.find(t), std::string::npos) << "libreoffice: " << t << "\n" << converted;
  }

  void SetUp() override {
    DocumentsTest::SetUp();
    for (const char* program : {kPython, kPandoc})
      if (!stdfs::exists(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh adds it)";
  }
};

const json kOfficeBlocks = json::array({
    {{"type", "title"}, {"text", "Quarterly summary"}},
    {{"type", "heading"}, {"text", "Revenue & costs"}, {"level", 2}},
    {{"type", "paragraph"}, {"text", "Sales rose **sharply** in March."}, {"align", "center"}},
    {{"type", "bullets"}, {"items", {"north region", "south region"}}},
    {{"type", "numbered"}, {"items", {"first step"}}},
    {{"type", "spacer"}},
});

const files::RollbackScope kOfficeScope{"tenant-1", "device-1", "turn-1"};
constexpr std::chrono::nanoseconds kOfficeTtl = std::chrono::minutes(10);

TEST_F(OfficeSoftware, WrittenPackageOpens) {
  const stdfs::path docx = home.path() / "written.docx";
  auto written = local_tool_broker::documents_write_tool(pin_, kOfficeScope, kOfficeTtl, docx.string(), kOfficeBlocks);
  ASSERT_TRUE(written) << written.error().message;
  expect_opens(docx, {"Quarterly summary", "Revenue & costs", "Sales rose", "sharply", "north region", "first step"});
}

TEST_F(OfficeSoftware, AppendedPackageOpens) {
  const stdfs::path docx = home.path() / "origin.docx";
  if (stdfs::exists(kLibreOffice)) {
    write_file(home.path() / "origin.txt", "Text that LibreOffice wrote first.\n");
    run({kLibreOffice, "--headless", "--norestore", "-env:UserInstallation=file://" + (home.path() / "lo").string(),
         "--convert-to", "docx", "--outdir", home.path().string(), (home.path() / "origin.txt").string()});
    ASSERT_TRUE(stdfs::exists(docx));
  } else {
    ASSERT_TRUE(local_tool_broker::documents_write_tool(
        pin_, kOfficeScope, kOfficeTtl, docx.string(),
        json::array({{{"type", "paragraph"}, {"text", "Text that LibreOffice wrote first."}}})));
  }
  auto appended = local_tool_broker::documents_append_tool(pin_, kOfficeScope, kOfficeTtl, docx.string(), kOfficeBlocks);
  ASSERT_TRUE(appended) << appended.error().message;
  expect_opens(docx, {"Text that LibreOffice wrote first.", "Quarterly summary", "Sales rose", "north region"});
}

}  // namespace
}  // namespace orrivel::testing
