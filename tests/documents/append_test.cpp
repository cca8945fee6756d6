// Extending a package: which styles and lists a document offers, where new paragraphs go, and
// the rewrite that copies every other entry in its stored form.
#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;

std::string styles_with(const std::vector<std::string>& ids) {
  std::string out = "<w:styles xmlns:w=\"" + std::string(kW) + "\">";
  for (const auto& id : ids) out += "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"/>";
  return out + "</w:styles>";
}

std::string numbering(const std::string& fmt1, const std::string& fmt2) {
  return "<w:numbering xmlns:w=\"" + std::string(kW) + "\">"
         "<w:abstractNum w:abstractNumId=\"7\"><w:lvl w:ilvl=\"1\"><w:numFmt w:val=\"decimal\"/></w:lvl>"
         "<w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"" + fmt1 + "\"/></w:lvl></w:abstractNum>"
         "<w:abstractNum w:abstractNumId=\"8\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"" + fmt2 + "\"/></w:lvl></w:abstractNum>"
         "<w:num w:numId=\"+1\"><w:abstractNumId w:val=\"7\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId w:val=\"8\"/></w:num>"
         "<w:num w:numId=\"x\"><w:abstractNumId w:val=\"8\"/></w:num></w:numbering>";
}

TEST(DocumentAppend, StyleSupportComesFromStylesAndNumbering) {
  const std::vector<std::string> all = {"Title", "Subtitle", "Heading1", "Heading2", "Heading3", "ListBullet", "ListNumber"};
  auto full = docs::read_docx_styles(styles_with(all), numbering("bullet", "decimal"));
  EXPECT_TRUE(full.title_style && full.subtitle_style && full.heading1_style && full.heading2_style &&
              full.heading3_style && full.native_lists);
  EXPECT_FALSE(docs::read_docx_styles(styles_with(all), numbering("decimal", "decimal")).native_lists);
  EXPECT_FALSE(docs::read_docx_styles(styles_with(all), std::nullopt).native_lists);
  auto partial = docs::read_docx_styles(styles_with({"title", "Heading2"}), numbering("bullet", "decimal"));
  EXPECT_FALSE(partial.title_style);  // ids are compared exactly
  EXPECT_TRUE(partial.heading2_style);
  EXPECT_FALSE(partial.native_lists);
  // Unparsable parts contribute nothing.
  auto broken = docs::read_docx_styles(std::string("<w:styles"), std::string("<!DOCTYPE x><x/>"));
  EXPECT_FALSE(broken.title_style || broken.native_lists);
}

// The reader keeps an element's attributes apart from the namespace declarations written among
// them, on a small element and on a wide one (the reader sizes wide ones ahead).
TEST(DocumentAppend, StyleIdsAmongNamespaceDeclarationsAreRead) {
  std::string wide = "<w:style xmlns:p=\"urn:p\"";
  for (int i = 0; i < 300; ++i) wide += " p:a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  wide += " xmlns:q=\"urn:q\" w:styleId=\"Heading1\" q:z=\"\" w:type=\"paragraph\"/>";
  const std::string styles = "<w:styles xmlns:w=\"" + std::string(kW) + "\">"
                             "<w:style xmlns:x=\"urn:x\" w:type=\"paragraph\" xmlns:y=\"urn:y\" w:styleId=\"Title\"/>" +
                             wide + "<w:style w:type=\"paragraph\" w:styleId=\"Subtitle\"/></w:styles>";
  const auto support = docs::read_docx_styles(styles, std::nullopt);
  EXPECT_TRUE(support.title_style);
  EXPECT_TRUE(support.heading1_style);
  EXPECT_TRUE(support.subtitle_style);
  EXPECT_FALSE(support.heading2_style);
}

TEST(DocumentAppend, InsertionPointAndNamespaceDeclaration) {
  const std::string w(kW);
  const struct {
    std::string xml;
    std::string before;  // the text the insertion point sits right in front of
    bool needs_w;
  } cases[] = {
      {body_xml("<w:p/><w:sectPr><w:a/></w:sectPr><w:p/><w:sectPr/> <!--c-->"), "<w:sectPr/> <!--c-->", false},
      {body_xml("<w:p/><w:tbl/> <!--after-->"), " <!--after-->", false},
      {"<d:document xmlns:d=\"" + w + "\"><d:body><d:p/></d:body></d:document>", "</d:body></d:document>", true},
      {"<document xmlns=\"" + w + "\"><body><p/></body></document>", "</body></document>", true},
  };
  for (const auto& c : cases) {
    auto at = docs::append_to_docx_body(c.xml);
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_TRUE(c.xml.substr(at->offset).starts_with(c.before)) << c.xml.substr(at->offset);
    EXPECT_EQ(at->needs_w_declaration, c.needs_w) << c.xml;
  }
  auto empty = docs::append_to_docx_body(body_xml("  \n "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "word/document.xml has an empty body");
  auto no_body = docs::append_to_docx_body("<w:document xmlns:w=\"" + w + "\"/>");
  ASSERT_FALSE(no_body);
  EXPECT_EQ(no_body.error().message, "word/document.xml has no w:body to append to");
  EXPECT_EQ(docs::w_declaration_attribute().size(), 71u);
}

TEST(DocumentAppend, RewriteCopiesOtherEntriesInStoredForm) {
  docs::zip::Writer writer;
  ASSERT_TRUE(writer.add("[Content_Types].xml", "<Types/>", docs::zip::kDeflated, 0x6000, 0x5821, 0600));
  ASSERT_TRUE(writer.add("word/document.xml", body_xml("<w:p/>"), docs::zip::kStored, 0x6000, 0x5821, 0640));
  ASSERT_TRUE(writer.add("word/media/image1.png", std::string(5000, '\x7f'), docs::zip::kStored, 0x1234, 0x5821, 0644));
  ASSERT_TRUE(writer.add("customXml/item1.xml", std::string(3000, 'c'), docs::zip::kDeflated, 0x1234, 0x5822, 0600));
  const std::string source = *writer.finish();
  bool too_many = false;
  auto archive = docs::zip::Reader::open(source, 100, too_many);
  ASSERT_TRUE(archive);
  const std::string revised_xml = body_xml("<w:p><w:r><w:t>new</w:t></w:r></w:p>");
  auto bytes = docs::rewrite_docx_package(*archive, revised_xml);
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto out = docs::zip::Reader::open(*bytes, 100, too_many);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->entries().size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const auto& before = archive->entries()[i];
    const auto& after = out->entries()[i];
    EXPECT_EQ(after.name, before.name);
    if (before.name == "word/document.xml") {
      EXPECT_EQ(after.method, docs::zip::kStored);
      EXPECT_EQ(after.mod_date, docs::zip::kDosDate1980);
      EXPECT_EQ(after.unix_mode(), 0100640u);
      EXPECT_EQ(*out->read(after, 1 << 20), revised_xml);
      continue;
    }
    EXPECT_EQ(out->raw(after)->data, archive->raw(before)->data) << before.name;
    EXPECT_EQ(out->raw(after)->local_header, archive->raw(before)->local_header) << before.name;
    EXPECT_EQ(after.mod_time, before.mod_time);
    EXPECT_EQ(after.mod_date, before.mod_date);
    EXPECT_EQ(after.external_attributes, before.external_attributes);
    EXPECT_EQ(after.crc32, before.crc32);
  }
}

TEST(DocumentAppend, EntriesSharingTheirDataCannotMultiplyTheRewrite) {
  docs::zip::Writer writer;
  ASSERT_TRUE(writer.add("word/document.xml", body_xml("<w:p/>"), docs::zip::kDeflated, 0, docs::zip::kDosDate1980, 0644));
  ASSERT_TRUE(writer.add("big.bin", std::string(30 << 20, 'z'), docs::zip::kStored, 0, docs::zip::kDosDate1980, 0644));
  std::string zip = *writer.finish();
  // Two more central records naming the same local header and data.
  const std::size_t record = central_record(zip, "big.bin");
  const std::string copy = zip.substr(record, 46 + 7);
  zip.insert(record, copy + copy);
  const std::size_t end = zip.size() - 22;
  put_u16(zip, end + 8, 4);
  put_u16(zip, end + 10, 4);
  std::uint32_t cd_offset = 0;
  for (int i = 3; i >= 0; --i) cd_offset = (cd_offset << 8) | static_cast<unsigned char>(zip[end + 16 + i]);
  put_u32(zip, end + 12, static_cast<std::uint32_t>(end - cd_offset));
  bool too_many = false;
  // Records that share their data share their name too (another name fails the local header's),
  // and a name twice is refused as the package is opened, before any rewrite.
  auto archive = docs::zip::Reader::open(zip, 100, too_many);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(), "invalid Zip archive: duplicate entry big.bin");
}

}  // namespace
}  // namespace orrivel::testing
