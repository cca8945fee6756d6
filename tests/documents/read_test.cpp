// documents.read: the bounded reading pipeline (file, ZIP directory, main part, XML) with its
// limits and refusals, the text model, and the window of text the tool returns.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "bridge/local_tool_broker/documents_tools.h"
#include "bridge/secure_random.h"
#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;
using local_tool_broker::documents_read_tool;

class DocumentsRead : public DocumentsTest {
 protected:
  Result<nlohmann::ordered_json> read(std::string_view name, std::string_view bytes, std::uint64_t offset = 0,
                                      std::uint64_t max = 40000) {
    put(name, bytes);
    return documents_read_tool(pin_, std::string(name), offset, max);
  }
  void expect_error(const Result<nlohmann::ordered_json>& r, std::string_view kind, std::string_view message) {
    ASSERT_FALSE(r) << r->dump();
    EXPECT_EQ(r.error().kind, kind);
    EXPECT_EQ(r.error().message, message);
  }
  std::string text_of(std::string_view inner) {
    auto r = read("t.docx", make_docx_body(inner));
    EXPECT_TRUE(r) << r.error().kind << ": " << r.error().message;
    return r ? (*r)["content"].get<std::string>() : "";
  }
};

TEST_F(DocumentsRead, ResultFieldsInOrderWithAssetIdOfTheFileAsRead) {
  const std::string bytes = make_docx_body(paragraphs_xml({"first", "second"}));
  auto r = read("Report.DOCX", bytes);
  ASSERT_TRUE(r) << r.error().message;
  std::vector<std::string> keys;
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"assetId", "path", "content", "paragraphs", "bytes", "contentStartChars",
                                            "contentEndChars", "totalChars", "truncated"}));
  EXPECT_EQ((*r)["assetId"], "local-file:sha256:" + sha256_hex(bytes));
  EXPECT_EQ((*r)["path"], (home.path() / "Report.DOCX").string());
  EXPECT_EQ((*r)["content"], "first\nsecond");
  EXPECT_EQ((*r)["paragraphs"], 2);
  EXPECT_EQ((*r)["bytes"], bytes.size());
  EXPECT_EQ((*r)["totalChars"], 12);
  EXPECT_EQ((*r)["truncated"], false);
}

TEST_F(DocumentsRead, ExtensionIsTestedBeforeTheFileIsTouched) {
  for (const char* name : {"report.docm", "report.doc", ".docx", "report", "report.docx.bak"}) {
    auto r = documents_read_tool(pin_, name, 0, 100);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().kind, "unsupported_document") << name;
    EXPECT_EQ(r.error().message, (home.path() / name).string() +
                                     " is not a .docx document. Native document tools currently support DOCX.");
  }
  for (const char* name : {"Report.DOCX", "report.Docx"}) {
    auto r = documents_read_tool(pin_, name, 0, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "document_io") << name;
    EXPECT_EQ(r.error().message, "Could not access " + (home.path() / name).string() +
                                     ": No such file or directory (os error 2)");
  }
}

TEST_F(DocumentsRead, FileBoundsAndTheHostPin) {
  std::filesystem::create_directory(home.path() / "x.docx");
  expect_error(documents_read_tool(pin_, "x.docx", 0, 10), "not_a_file", (home.path() / "x.docx").string() + " is not a regular file");
  ASSERT_EQ(::mkfifo((home.path() / "pipe.docx").c_str(), 0600), 0);
  expect_error(documents_read_tool(pin_, "pipe.docx", 0, 10), "not_a_file",
               (home.path() / "pipe.docx").string() + " is not a regular file");

  // Sparse files: the exact limit is read (and then is no ZIP), one byte more is refused.
  for (std::uint64_t size : {docs::kDocxMaxBytes, docs::kDocxMaxBytes + 1}) {
    const auto p = home.path() / "big.docx";
    { std::ofstream(p).close(); }
    ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0);
    auto r = documents_read_tool(pin_, "big.docx", 0, 10);
    ASSERT_FALSE(r);
    if (size == docs::kDocxMaxBytes) {
      EXPECT_EQ(r.error().kind, "invalid_docx");
    } else {
      expect_error(r, "document_too_large", p.string() + " is 67108865 bytes; the DOCX limit is 67108864 bytes");
    }
  }

  put("ok.docx", make_docx_body(paragraphs_xml({"a"})));
  break_pin();
  auto r = documents_read_tool(pin_, "ok.docx", 0, 10);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "host_integrity_failed");
}

TEST_F(DocumentsRead, PackageFaultsAndBombs) {
  const std::string good = make_docx_body(paragraphs_xml({"a"}));
  const auto path = (home.path() / "p.docx").string();

  expect_error(read("p.docx", "not a zip at all, just text"), "invalid_docx",
               path + " is not a valid DOCX ZIP package: invalid Zip archive: could not find central directory end");

  expect_error(read("p.docx", make_docx({{"word/other.xml", "<a/>"}})), "invalid_docx",
               "The DOCX package does not contain word/document.xml");

  std::string encrypted = good;
  put_u16(encrypted, central_record(encrypted, "word/document.xml") + 8, 1);
  expect_error(read("p.docx", encrypted), "invalid_docx", "The DOCX package does not contain word/document.xml");

  std::string bad_crc = good;
  put_u32(bad_crc, central_record(bad_crc, "word/document.xml") + 16, 0x12345678);
  expect_error(read("p.docx", bad_crc), "invalid_docx", "invalid checksum");

  // A bomb that states its size, and one that understates it.
  const std::string zeros = body_xml("<w:p><w:r><w:t>" + std::string(9 * 1024 * 1024, 'a') + "</w:t></w:r></w:p>");
  const std::string bomb = make_docx({{"word/document.xml", zeros}});
  expect_error(read("p.docx", bomb), "document_xml_too_large",
               "word/document.xml is " + std::to_string(zeros.size()) + " bytes; the limit is 8388608");
  std::string understated = bomb;
  put_u32(understated, central_record(understated, "word/document.xml") + 24, 4096);
  expect_error(read("p.docx", understated), "document_xml_too_large", "word/document.xml expanded beyond the allowed size");

  // A stored entry whose data runs past the end of the file.
  std::string truncated = make_docx({{"word/document.xml", body_xml("")}});
  put_u16(truncated, central_record(truncated, "word/document.xml") + 10, 0);
  put_u32(truncated, central_record(truncated, "word/document.xml") + 20, 1u << 30);
  auto r = read("p.docx", truncated);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "invalid_docx");

  expect_error(read("p.docx", make_docx({{"word/document.xml", "<a>\xff</a>"}})), "invalid_docx",
               "word/document.xml is not valid UTF-8");
}

TEST_F(DocumentsRead, EntryCountLimit) {
  for (std::size_t n : {std::size_t{10000}, std::size_t{10001}}) {
    docs::zip::Writer writer;
    ASSERT_TRUE(writer.add("word/document.xml", body_xml(paragraphs_xml({"x"})), docs::zip::kDeflated, 0,
                           docs::zip::kDosDate1980, 0644));
    for (std::size_t i = 1; i < n; ++i)
      ASSERT_TRUE(writer.add("f" + std::to_string(i), "", docs::zip::kStored, 0, docs::zip::kDosDate1980, 0644));
    auto bytes = writer.finish();
    ASSERT_TRUE(bytes);
    auto r = read("many.docx", *bytes);
    if (n == 10000) {
      EXPECT_TRUE(r) << r.error().message;
    } else {
      expect_error(r, "document_too_complex", (home.path() / "many.docx").string() + " contains too many package entries");
    }
  }
}

TEST_F(DocumentsRead, MainPartOfExactlyTheLimitIsAccepted) {
  const std::string shell = body_xml("<w:p><w:r><w:t></w:t></w:r></w:p>");
  const std::size_t fill = docs::kDocumentXmlMaxBytes - shell.size();
  const std::string xml = body_xml("<w:p><w:r><w:t>" + std::string(fill, 'b') + "</w:t></w:r></w:p>");
  ASSERT_EQ(xml.size(), docs::kDocumentXmlMaxBytes);
  auto r = read("big.docx", make_docx({{"word/document.xml", xml}}), 0, 5);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ((*r)["totalChars"], fill);
}

TEST_F(DocumentsRead, UnsafeOrMalformedXmlIsRefused) {
  const std::string prefix = "word/document.xml is not safe, well-formed XML: ";
  const std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\"><!ENTITY lol2 \"&lol;&lol;&lol;&lol;\">]>"
      "<w:document xmlns:w=\"" + std::string(kW) + "\"><w:body><w:p><w:r><w:t>&lol2;</w:t></w:r></w:p></w:body></w:document>";
  const std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>";
  std::string many = "<r>";
  for (int i = 0; i < 250000; ++i) many += "<a/>";
  many += "x</r>";  // root + 250000 + text: fine; doubled below
  std::string too_many = "<r>";
  for (int i = 0; i < 250000; ++i) too_many += "<a/>t";
  too_many += "</r>";
  const struct {
    std::string xml;
    std::string reason_start;
  } cases[] = {
      {laughs, "document type declarations are not allowed"},
      {external, "document type declarations are not allowed"},
      {"<r>&undefined;</r>", "unknown entity reference &undefined;"},
      {"<r><a></r>", "end tag </r> does not match <a>"},
      {"<r a=\"1\" a=\"2\"/>", "duplicate attribute a"},
      {"<x:r/>", "unbound namespace prefix x"},
      {"<r/><r/>", "only one root element is allowed"},
      {"<r>&#1;</r>", "character reference to a character not allowed in XML"},
      {"", "the document has no root element"},
      {too_many, "the document has more than 500000 nodes"},
  };
  for (const auto& c : cases) {
    auto r = read("x.docx", make_docx({{"word/document.xml", c.xml}}));
    ASSERT_FALSE(r) << c.reason_start;
    EXPECT_EQ(r.error().kind, "invalid_docx");
    EXPECT_TRUE(r.error().message.starts_with(prefix + c.reason_start)) << r.error().message;
  }
  EXPECT_TRUE(read("x.docx", make_docx({{"word/document.xml", many}})));
}

// The attribute checks of one element report the first offender in document order: a name (or
// namespace and local name) an earlier attribute has, an unbound prefix only when it comes
// before any such repeat, a repeated namespace declaration only when the attributes are sound.
// Prefixes bind for their element's subtree only. The wide cases hold more attributes and
// declarations than any small-element shortcut would see.
TEST_F(DocumentsRead, AttributeFaultsNameTheFirstOffenderInDocumentOrder) {
  std::string wide = "<r";
  for (int i = 0; i < 50000; ++i) wide += " a" + std::to_string(i) + "=\"\"";
  const std::size_t wide_repeat = wide.size() + 1;
  // 20000 prefixes over 10000 namespaces: p10000:x is the first repeat of an expanded name.
  std::string prefixes = "<r";
  for (int i = 0; i < 20000; ++i) prefixes += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i % 10000) + "\"";
  std::string prefixed = prefixes;
  std::size_t prefixed_repeat = 0;
  for (int i = 0; i < 20000; ++i) {
    if (i == 10000) prefixed_repeat = prefixed.size() + 1;
    prefixed += " p" + std::to_string(i) + ":x=\"\"";
  }
  const struct {
    std::string xml;
    std::string fault;  // empty: accepted
  } cases[] = {
      {"<r b=\"1\" a=\"1\" b=\"2\" a=\"2\"/>", "duplicate attribute b at byte 15"},
      {"<r xmlns:p=\"u\" xmlns:q=\"u\" p:x=\"1\" q:x=\"2\"/>", "duplicate attribute q:x at byte 35"},
      {"<r xmlns=\"u\" xmlns:p=\"u\" x=\"1\" p:x=\"2\"/>", ""},
      {"<r b=\"1\" z:a=\"1\" b=\"2\"/>", "unbound namespace prefix z at byte 9"},
      {"<r b=\"1\" b=\"2\" z:a=\"1\"/>", "duplicate attribute b at byte 9"},
      {"<r xmlns:p=\"u\" xmlns:p=\"v\"/>", "duplicate attribute xmlns:p at byte 15"},
      {"<r xmlns:p=\"u\" xmlns:p=\"u\" a=\"1\" a=\"2\"/>", "duplicate attribute a at byte 33"},
      {"<r xmlns:p=\"u\"><c xmlns:p=\"v\" p:x=\"1\"/><d p:x=\"1\" xmlns:q=\"v\" q:x=\"2\"/></r>", ""},
      {"<r xmlns:p=\"u\"><c xmlns:q=\"u\" p:x=\"1\" q:x=\"2\"/></r>", "duplicate attribute q:x at byte 38"},
      {"<r><c xmlns:p=\"u\"/><p:d/></r>", "unbound namespace prefix p at byte 19"},
      {"<r><c xmlns:p=\"u\"><p:d/></c><e p:a=\"1\"/></r>", "unbound namespace prefix p at byte 31"},
      {wide + "/>", ""},
      {wide + " a17=\"\"/>", "duplicate attribute a17 at byte " + std::to_string(wide_repeat)},
      {prefixes + "><p19999:c p3:x=\"\" p7:x=\"\"/></r>", ""},
      {prefixed + "/>", "duplicate attribute p10000:x at byte " + std::to_string(prefixed_repeat)},
  };
  const std::string prefix = "word/document.xml is not safe, well-formed XML: ";
  for (const auto& c : cases) {
    auto r = read("a.docx", make_docx({{"word/document.xml", c.xml}}));
    if (c.fault.empty()) {
      EXPECT_TRUE(r) << c.xml.substr(0, 80) << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << c.fault;
    EXPECT_EQ(r.error().kind, "invalid_docx");
    EXPECT_EQ(r.error().message, prefix + c.fault);
  }
}

TEST_F(DocumentsRead, TextComesOnlyFromMainNamespaceTextElementsOfTheirNearestParagraph) {
  // A paragraph, then a table of two cells.
  EXPECT_EQ(text_of("<w:p><w:r><w:t>first</w:t></w:r></w:p><w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell one</w:t></w:r></w:p>"
                    "</w:tc><w:tc><w:p><w:r><w:t>cell two</w:t></w:r></w:p></w:tc></w:tr></w:tbl>"),
            "first\ncell one\ncell two");
  // Split runs with a tab between; deleted text, field codes and breaks add nothing.
  EXPECT_EQ(text_of("<w:p><w:r><w:t>Hel</w:t></w:r><w:r><w:tab/><w:br/><w:instrText>PAGE</w:instrText></w:r>"
                    "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del><w:ins><w:r><w:t>lo</w:t></w:r></w:ins></w:p>"),
            "Hello");
  // A text box inside a paragraph: its text once, on its own line after the outer paragraph.
  EXPECT_EQ(text_of("<w:p><w:r><w:t>outer </w:t></w:r><w:r><w:pict><w:txbxContent><w:p><w:r><w:t>boxed</w:t></w:r></w:p>"
                    "</w:txbxContent></w:pict></w:r><w:r><w:t>end</w:t></w:r></w:p>"),
            "outer end\nboxed");
  // Empty paragraph, references decoded, CDATA, a prefix other than w for the main namespace,
  // and w bound elsewhere.
  EXPECT_EQ(text_of("<w:p><w:r><w:t>a &amp; &#x41;&lt;</w:t></w:r></w:p><w:p/><w:p><w:r><w:t><![CDATA[<b>]]>!</w:t></w:r></w:p>"
                    "<x:p xmlns:x=\"" + std::string(kW) + "\"><x:r><x:t>via x</x:t></x:r></x:p>"
                    "<w:p><o:t xmlns:o=\"urn:other\">no</o:t><w:r xmlns:w=\"urn:other\"><w:t>no</w:t></w:r></w:p>"),
            "a & A<\n\n<b>!\nvia x\n");
}

TEST_F(DocumentsRead, WindowCountsScalarValues) {
  // "a😀c" + "\n" + "defghi": 10 characters, the emoji counting one.
  const std::string bytes = make_docx_body(paragraphs_xml({"a\xF0\x9F\x98\x80" "c", "defghi"}));
  const struct {
    std::uint64_t offset, max;
    const char* content;
    std::uint64_t end;
    bool truncated;
  } cases[] = {
      {0, 40000, "a\xF0\x9F\x98\x80" "c\ndefghi", 10, false},
      {10, 5, "", 10, false},
      {4, 3, "def", 7, true},
      {1, 1, "\xF0\x9F\x98\x80", 2, true},
      {9, std::numeric_limits<std::uint64_t>::max() - 3, "i", 10, false},
  };
  put("w.docx", bytes);
  for (const auto& c : cases) {
    auto r = documents_read_tool(pin_, "w.docx", c.offset, std::min<std::uint64_t>(c.max, 40000));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ((*r)["content"], c.content);
    EXPECT_EQ((*r)["contentStartChars"], c.offset);
    EXPECT_EQ((*r)["contentEndChars"], c.end);
    EXPECT_EQ((*r)["totalChars"], 10);
    EXPECT_EQ((*r)["truncated"], c.truncated);
  }
  expect_error(documents_read_tool(pin_, "w.docx", 11, 5), "invalid_args",
               "offsetChars 11 exceeds the document's 10 extracted characters");
  for (std::uint64_t max : {std::uint64_t{0}, std::uint64_t{40001}})
    expect_error(documents_read_tool(pin_, "w.docx", 0, max), "invalid_args", "maxChars must be between 1 and 40000");
  // A broken file reports its own error before a bad maxChars.
  put("bad.docx", "junk");
  auto r = documents_read_tool(pin_, "bad.docx", 0, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "invalid_docx");
}

TEST_F(DocumentsRead, RunsCarryTheirRawSourceRanges) {
  const std::string xml = body_xml("<w:p><w:r><w:t>a&amp;b</w:t></w:r></w:p><w:p><w:r><w:t>c</w:t></w:r></w:p>");
  auto model = docs::parse_document_xml(xml);
  ASSERT_TRUE(model);
  ASSERT_EQ(model->runs.size(), 2u);
  EXPECT_EQ(model->runs[0].text, "a&b");
  EXPECT_EQ(xml.substr(model->runs[0].source_start, model->runs[0].source_end - model->runs[0].source_start), "a&amp;b");
  EXPECT_EQ(model->runs[1].paragraph, 1u);
  EXPECT_EQ(xml.substr(model->runs[1].source_start, model->runs[1].source_end - model->runs[1].source_start), "c");
}

}  // namespace
}  // namespace orrivel::testing
