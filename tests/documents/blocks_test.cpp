// The block model of documents.write and documents.append: validation in the order of the
// checks, the paragraph renderer's runs and escaping, and the fixed package around them.
#include <algorithm>

#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;
using nlohmann::json;

docs::DocxStyleSupport all_styles() { return {true, true, true, true, true, true}; }

Result<docs::DocxParagraphs> build(const json& blocks, const docs::DocxStyleSupport& support = all_styles()) {
  auto parsed = docs::parse_docx_blocks(blocks);
  if (!parsed) return fail(parsed.error());
  return docs::build_docx_blocks(*parsed, support, "");
}

json para(const std::string& text) { return {{"type", "paragraph"}, {"text", text}}; }

TEST(DocumentBlocks, ValidationMessagesInCheckOrder) {
  const std::string k20000(20000, 'k');
  json seven = json::array();
  for (int i = 0; i < 7; ++i) seven.push_back(para(k20000));
  json six = seven;
  six.erase(six.begin());
  json many = json::array();
  for (int i = 0; i < 401; ++i) many.push_back({{"type", "spacer"}});
  json items101 = json::array();
  for (int i = 0; i < 101; ++i) items101.push_back("x");
  const struct {
    json blocks;
    const char* kind;
    std::string message;  // empty: accepted
  } cases[] = {
      {json::object(), "invalid_args", "blocks must be an array"},
      {json::array({para("a"), 7}), "invalid_args", "block #2 must be an object"},
      {json::array(), "invalid_args", "blocks must contain at least one block"},
      {many, "invalid_args", "a document may have at most 400 blocks"},
      {json::array({{{"type", "spacer"}, {"align", "justify\"\\"}}}), "invalid_args",
       "block #1: align must be left, center, or right, not \"justify\\\"\\\\\""},
      {json::array({{{"type", "Title"}, {"text", "x"}}}), "invalid_args",
       "block #1: unknown block type \"Title\"; use title, subtitle, heading, paragraph, bullets, numbered, or spacer"},
      {json::array({para(k20000)}), "", ""},
      {json::array({para(k20000 + "k")}), "invalid_args", "block #1 text is longer than 20000 characters"},
      {json::array({para("**" + std::string(19997, 'k') + "**")}), "invalid_args",
       "block #1 text is longer than 20000 characters"},
      {json::array({para("one\ntwo")}), "invalid_args", "block #1 text contains a line break; use one block per paragraph"},
      {json::array({para("bad\x01")}), "invalid_args", "block #1 text contains a character XML 1.0 cannot represent"},
      {json::array({para("bad\xEF\xBF\xBE")}), "invalid_args", "block #1 text contains a character XML 1.0 cannot represent"},
      {json::array({para("   ")}), "invalid_args", "block #1 (paragraph) needs non-empty text"},
      {json::array({{{"type", "heading"}, {"text", "h"}, {"level", 4}}}), "invalid_args",
       "block #1: heading level must be 1, 2, or 3, not 4"},
      {json::array({{{"type", "bullets"}}}), "invalid_args", "block #1 (bullets) needs at least one item"},
      {json::array({{{"type", "numbered"}, {"items", items101}}}), "invalid_args", "block #1: a list may have at most 100 items"},
      {json::array({{{"type", "bullets"}, {"items", {"ok", " \t "}}}}), "invalid_args", "block #1 item #2 is empty"},
      {six, "", ""},
      {seven, "document_too_large", "the document text exceeds 120000 characters"},
  };
  for (const auto& c : cases) {
    auto r = build(c.blocks);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(r.error().kind, c.kind);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(DocumentBlocks, BoldMarkersSplitRunsAndTextIsEscaped) {
  const std::string t = "<w:t xml:space=\"preserve\">";
  const std::string bold = "<w:r><w:rPr><w:b/><w:bCs/></w:rPr>" + t;
  const struct {
    std::string text;
    std::string runs;
  } cases[] = {
      {"plain **bold** plain", "<w:r>" + t + "plain </w:t></w:r>" + bold + "bold</w:t></w:r><w:r>" + t + " plain</w:t></w:r>"},
      {"**all**", bold + "all</w:t></w:r>"},
      {"half**rest", "<w:r>" + t + "half</w:t></w:r>" + bold + "rest</w:t></w:r>"},
      {"****", ""},
      {"a & <b> \"q\" 'a'", "<w:r>" + t + "a &amp; &lt;b&gt; \"q\" 'a'</w:t></w:r>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(docs::render_docx_paragraph(std::nullopt, std::nullopt, std::nullopt, c.text, false, ""),
              "<w:p><w:pPr></w:pPr>" + c.runs + "</w:p>")
        << c.text;
  EXPECT_EQ(docs::render_docx_paragraph("ListNumber", "center", 2u, "**x**", true, " a=\"1\""),
            "<w:p a=\"1\"><w:pPr><w:pStyle w:val=\"ListNumber\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"2\"/>"
            "</w:numPr><w:jc w:val=\"center\"/></w:pPr>" + bold + "x</w:t></w:r></w:p>");
}

TEST(DocumentBlocks, StylesFollowTheSupportSwitches) {
  const json blocks = json::array({{{"type", "title"}, {"text", "T **x**"}},
                                   {{"type", "heading"}, {"text", "H"}, {"level", 3}},
                                   {{"type", "spacer"}, {"align", "left"}},
                                   {{"type", "bullets"}, {"items", {"one", "two"}}},
                                   {{"type", "numbered"}, {"items", {"a"}}, {"align", "right"}}});
  auto styled = build(blocks);
  ASSERT_TRUE(styled) << styled.error().message;
  EXPECT_EQ(styled->paragraphs, 6u);
  for (const char* want : {"<w:pStyle w:val=\"Title\"/>", "<w:pStyle w:val=\"Heading3\"/>", "<w:p/>",
                           "<w:pStyle w:val=\"ListBullet\"/><w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/>",
                           "<w:numId w:val=\"2\"/></w:numPr><w:jc w:val=\"right\"/>"})
    EXPECT_NE(styled->xml.find(want), std::string::npos) << want;

  auto plain = build(blocks, docs::DocxStyleSupport{});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->xml.find("pStyle"), std::string::npos);
  // Without the title style the whole title is one bold run, markers removed.
  EXPECT_NE(plain->xml.find("<w:rPr><w:b/><w:bCs/></w:rPr><w:t xml:space=\"preserve\">T x</w:t>"), std::string::npos);
  auto model = docs::parse_document_xml(docs::new_document_xml(plain->xml));
  ASSERT_TRUE(model);
  EXPECT_EQ(docs::document_text(*model), "T x\nH\n\n\xE2\x80\xA2 one\n\xE2\x80\xA2 two\n1. a");
}

TEST(DocumentBlocks, NewPackageIsFixedAndDeterministic) {
  auto paragraphs = build(json::array({para("Hello **world**")}));
  ASSERT_TRUE(paragraphs);
  const std::string xml = docs::new_document_xml(paragraphs->xml);
  auto first = docs::build_new_docx_package(xml);
  auto second = docs::build_new_docx_package(xml);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  bool too_many = false;
  auto reader = docs::zip::Reader::open(*first, 100, too_many);
  ASSERT_TRUE(reader) << reader.error();
  std::vector<std::string> names;
  for (const auto& e : reader->entries()) {
    names.push_back(e.name);
    EXPECT_EQ(e.method, docs::zip::kDeflated);
    EXPECT_EQ(e.mod_date, docs::zip::kDosDate1980);
    EXPECT_EQ(e.mod_time, 0);
    EXPECT_EQ(e.unix_mode(), 0100644u);
    auto content = reader->read(e, 1 << 20);
    ASSERT_TRUE(content) << content.error();
    EXPECT_TRUE(content->starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n")) << e.name;
    EXPECT_TRUE(docs::parse_package_xml(e.name, *content)) << e.name;
    EXPECT_EQ(content->find("> <"), std::string::npos) << e.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels",
                                             "word/document.xml", "word/styles.xml", "word/numbering.xml",
                                             "word/settings.xml"}));
  auto body = docs::read_document_xml(*reader);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, xml);
}

}  // namespace
}  // namespace orrivel::testing
