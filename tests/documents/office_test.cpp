// What the document tools write opens in real software: Python's ZIP tester and XML parser,
// pandoc and LibreOffice each read the package and find the written text. The appended case
// starts from a package LibreOffice itself wrote, so the rewrite meets a foreign ZIP layout.
// pandoc runs standalone because it lifts a leading Title paragraph into the metadata block.
#include <filesystem>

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

class OfficeSoftware : public TempHomeTest {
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
    for (const char* program : {kPython, kPandoc})
      if (!stdfs::exists(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps.sh adds it)";
  }
};

const json kBlocks = json::array({
    {{"type", "title"}, {"text", "Quarterly summary"}},
    {{"type", "heading"}, {"text", "Revenue & costs"}, {"level", 2}},
    {{"type", "paragraph"}, {"text", "Sales rose **sharply** in March."}, {"align", "center"}},
    {{"type", "bullets"}, {"items", {"north region", "south region"}}},
    {{"type", "numbered"}, {"items", {"first step"}}},
    {{"type", "spacer"}},
});

std::string written_package(const json& blocks) {
  auto parsed = docs::parse_docx_blocks(blocks);
  auto rendered = docs::build_docx_blocks(*parsed, {true, true, true, true, true, true}, "");
  EXPECT_TRUE(rendered) << rendered.error().message;
  return *docs::build_new_docx_package(docs::new_document_xml(rendered->xml));
}

std::string appended_package(const std::string& source, const json& blocks) {
  bool too_many = false;
  auto archive = docs::zip::Reader::open(source, docs::kDocxMaxEntries, too_many);
  EXPECT_TRUE(archive) << archive.error();
  const std::string xml = *docs::read_document_xml(*archive);
  const auto support = docs::read_docx_styles(*docs::read_optional_package_part(*archive, "word/styles.xml"),
                                              *docs::read_optional_package_part(*archive, "word/numbering.xml"));
  const auto at = *docs::append_to_docx_body(xml);
  const auto rendered = docs::build_docx_blocks(*docs::parse_docx_blocks(blocks), support,
                                                at.needs_w_declaration ? docs::w_declaration_attribute() : "");
  EXPECT_TRUE(rendered) << rendered.error().message;
  const std::string revised = xml.substr(0, at.offset) + rendered->xml + xml.substr(at.offset);
  auto bytes = docs::rewrite_docx_package(*archive, revised);
  EXPECT_TRUE(bytes) << bytes.error().message;
  return bytes.value_or("");
}

TEST_F(OfficeSoftware, WrittenPackageOpens) {
  const stdfs::path docx = home.path() / "written.docx";
  write_file(docx, written_package(kBlocks));
  expect_opens(docx, {"Quarterly summary", "Revenue & costs", "Sales rose", "sharply", "north region", "first step"});
}

TEST_F(OfficeSoftware, AppendedPackageOpens) {
  std::string source;
  if (stdfs::exists(kLibreOffice)) {
    write_file(home.path() / "origin.txt", "Text that LibreOffice wrote first.\n");
    run({kLibreOffice, "--headless", "--norestore", "-env:UserInstallation=file://" + (home.path() / "lo").string(),
         "--convert-to", "docx", "--outdir", home.path().string(), (home.path() / "origin.txt").string()});
    source = read_file(home.path() / "origin.docx");
    ASSERT_FALSE(source.empty());
  } else {
    source = written_package(json::array({{{"type", "paragraph"}, {"text", "Text that LibreOffice wrote first."}}}));
  }
  const stdfs::path docx = home.path() / "appended.docx";
  write_file(docx, appended_package(source, kBlocks));
  expect_opens(docx, {"Text that LibreOffice wrote first.", "Quarterly summary", "Sales rose", "north region"});
}

}  // namespace
}  // namespace orrivel::testing
