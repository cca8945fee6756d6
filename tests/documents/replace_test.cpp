// Text replacement inside the runs of a main part: exact then normalised matching per
// paragraph, multi-paragraph edits, the limits, the closest-paragraph hint, and the two edits
// that would lose or corrupt text and are refused instead.
#include "documents/docx_fixture.h"

namespace orrivel::testing {
namespace {

namespace docs = orrivel::documents;

std::string run(const std::string& text, const std::string& props = "") {
  return "<w:r>" + props + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}
std::string p(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }

struct Applied {
  std::string text;  // the document text after the edits
  std::string xml;
  std::uint64_t replacements = 0;
};

Result<Applied> apply(const std::string& inner, const std::vector<docs::DocxEdit>& edits) {
  const docs::ReplaceOutcome out = TRY(docs::apply_docx_edits(body_xml(inner), edits));
  const docs::DocxTextModel model = TRY(docs::parse_document_xml(out.document_xml));
  return Applied{docs::document_text(model), out.document_xml, out.replacements};
}

void expect_text(const std::string& inner, const std::vector<docs::DocxEdit>& edits, const std::string& want,
                 std::uint64_t replacements = 1) {
  auto r = apply(inner, edits);
  ASSERT_TRUE(r) << r.error().kind << ": " << r.error().message;
  EXPECT_EQ(r->text, want);
  EXPECT_EQ(r->replacements, replacements);
}

void expect_error(const std::string& inner, const std::vector<docs::DocxEdit>& edits, std::string_view kind,
                  std::string_view message) {
  auto r = apply(inner, edits);
  ASSERT_FALSE(r) << r->text;
  EXPECT_EQ(r.error().kind, kind);
  EXPECT_EQ(r.error().message, message);
}

TEST(DocumentReplace, NormalisedMatchingToleratesQuotesDashesAndSpacing) {
  const struct {
    std::string paragraph, old_text, new_text, result;
  } cases[] = {
      {"don\xE2\x80\x99t stop", "don't", "do not", "do not stop"},
      {"a\tb c", "a  b", "X", "X c"},
      {"a\xC2\xA0\xC2\xA0" "b!", "a b", "X", "X!"},
      {"quick fox", " quick ", "slow", "slow fox"},
      {"10\xE2\x80\x93" "20 \xE2\x80\x9Cok\xE2\x80\x9D\xE2\x80\xA6", "10-20 \"ok\".", "done", "done"},
      {"soft\xC2\xADhyphen", "softhyphen", "plain", "plain"},
  };
  for (const auto& c : cases) expect_text(p(run(c.paragraph)), {{c.old_text, c.new_text, false}}, c.result);
}

TEST(DocumentReplace, MatchSpanningRunsKeepsTheFirstRunsFormatting) {
  auto r = apply(p(run("Hel", "<w:rPr><w:b/></w:rPr>") + run("lo Wo", "<w:rPr><w:i/></w:rPr>") + run("rld!")),
                 {{"llo World", "y", false}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->text, "Hey!");
  EXPECT_NE(r->xml.find("<w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hey</w:t>"), std::string::npos) << r->xml;
  EXPECT_NE(r->xml.find("<w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\"></w:t>"), std::string::npos);
  // Untouched text is rewritten too, references as plain characters; a line feed in newText
  // stays inside its run and adds no paragraph.
  auto lf = apply(p(run("x &#65;&amp;")) + p(run("keep")), {{"x", "1\n2", false}});
  ASSERT_TRUE(lf);
  EXPECT_EQ(lf->text, "1\n2 A&\nkeep");
  EXPECT_NE(lf->xml.find(">1\n2 A&amp;<"), std::string::npos);
}

TEST(DocumentReplace, CountsAmbiguityAndLimits) {
  const std::string two = p(run("one cat")) + p(run("two cat"));
  expect_error(two, {{"cat", "dog", false}}, "ambiguous_match",
               "oldText appears 2 times. Include more surrounding text or pass replaceAll. No revised copy was written.");
  expect_text(two, {{"cat", "dog", true}}, "one dog\ntwo dog", 2);
  // Exact in one paragraph, only normalised in the other: two occurrences.
  expect_text(p(run("it's")) + p(run("it\xE2\x80\x99s")), {{"it's", "it is", true}}, "it is\nit is", 2);

  std::string many;
  for (int i = 0; i < 10001; ++i) many += "x ";
  expect_error(p(run(many)), {{"x", "y", true}}, "replacement_limit",
               "The edit would make 10001 replacements, above the 10000 safety limit");
  std::string six_thousand;
  for (int i = 0; i < 6000; ++i) six_thousand += "a b ";
  expect_error(p(run(six_thousand)), {{"a", "c", true}, {"b", "d", true}}, "replacement_limit",
               "A call may make at most 10000 replacements");
  std::string big(4 * 1024 * 1024, 'q');
  expect_error(p(run("z " + big)), {{"z", std::string(5 * 1024 * 1024, 'w'), false}}, "document_too_large",
               "The requested replacements would exceed the safe Word XML size limit");
}

TEST(DocumentReplace, EditArgumentsAndThePrefixOfLaterEdits) {
  const std::string doc = p(run("alpha beta"));
  expect_error(doc, {{"", "x", false}}, "invalid_args", "oldText must not be empty");
  expect_error(doc, {{"beta", "beta", false}}, "invalid_args", "oldText and newText are identical");
  expect_error(doc, {{"beta", "bad\x01", false}}, "invalid_args", "newText contains a character XML 1.0 cannot represent");
  expect_error(doc, {{" \t", "x", false}}, "invalid_args", "oldText must contain text, not only whitespace");
  expect_error(doc, {{"alpha", "A", false}, {"gamma\r\nmore", "G", false}}, "no_match",
               "edit #2 of 2 (oldText begins \"gamma\"): oldText does not appear in the document (searched exactly and "
               "with quotes, dashes, and spacing normalized). oldText must be text from one paragraph as documents.read "
               "shows it (one paragraph per line), or several consecutive whole lines to span paragraphs. No revised "
               "copy was written.");
  // The second edit works on the first one's result.
  expect_text(doc, {{"alpha", "gamma", false}, {"gamma beta", "done", false}}, "done", 2);
}

TEST(DocumentReplace, NoMatchQuotesTheClosestParagraph) {
  const std::string long_para = "Quarterly revenue table for the region " + std::string(300, 'z');
  const std::string doc = p(run("Unrelated words here")) + p(run("the revenue was up")) + p(run(long_para)) +
                          p(run("an ox is on it"));
  auto r = apply(doc, {{"Quarterly revenue table of it", "x", false}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "no_match");
  const std::string quoted = long_para.substr(0, 220) + "\xE2\x80\xA6";
  EXPECT_NE(r.error().message.find(" The closest paragraph in the document reads: \"" + quoted +
                                   "\". No revised copy was written."),
            std::string::npos)
      << r.error().message;
  // Words of up to two bytes never count, so nothing is close.
  auto none = apply(doc, {{"is ox an", "x", false}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message.find("closest"), std::string::npos);
  EXPECT_EQ(docs::match_words("Ab 12 über naïve x1y 42"), (std::vector<std::string>{"über", "naïve", "x1y"}));
}

TEST(DocumentReplace, MultiParagraphEdits) {
  const std::string doc = p(run("alpha beta")) + p(run("gamma delta")) + p(run("tail"));
  expect_text(doc, {{"beta\ngamma", "B\nG", false}}, "alpha B\nG delta\ntail");
  expect_text(doc, {{"beta\ngamma", "B", false}}, "alpha B\n delta\ntail");
  expect_error(doc, {{"beta\ngamma", "1\n2\n3", false}}, "invalid_args",
               "oldText spans 2 paragraphs but newText has 3 lines; a text edit cannot add paragraphs. Use at most 2 "
               "lines, split the change into separate edits, or write the restructured document with documents.write. "
               "No revised copy was written.");
  // A whole middle line, and a final line feed that asks for a blank paragraph next.
  expect_text(doc + p(run("x")), {{"beta\ngamma delta\ntail", "1\n2\n3", false}}, "alpha 1\n2\n3\nx");
  expect_error(doc, {{"tail\n", "end", false}}, "no_match",
               "oldText does not appear in the document (searched exactly and with quotes, dashes, and spacing "
               "normalized). oldText must be text from one paragraph as documents.read shows it (one paragraph per "
               "line), or several consecutive whole lines to span paragraphs. The closest paragraph in the document "
               "reads: \"tail\". No revised copy was written.");
  expect_text(doc + p(run("")), {{"tail\n", "end", false}}, "alpha beta\ngamma delta\nend\n");
  // An empty paragraph holds no text node, so a line meant for it would have nowhere to go.
  expect_error(doc + p(run("")), {{"tail\n", "end\nnow", false}}, "invalid_args",
               "paragraph 4 has no text run to hold newText line 2; leave that line empty or write the restructured "
               "document with documents.write. No revised copy was written.");
}

TEST(DocumentReplace, EditsThatWouldLoseOrCorruptTextAreRefused) {
  // The blank middle paragraph has no run to carry its new line.
  const std::string runless = p(run("a")) + "<w:p/>" + p(run("b"));
  expect_error(runless, {{"a\n\nb", "x\ny\nz", false}}, "invalid_args",
               "paragraph 2 has no text run to hold newText line 2; leave that line empty or write the restructured "
               "document with documents.write. No revised copy was written.");
  expect_text(runless, {{"a\n\nb", "x\n\nz", false}}, "x\n\nz");
  // Two identical lines in three identical paragraphs match at the first and at the second.
  const std::string same = p(run("same")) + p(run("same")) + p(run("same"));
  expect_error(same, {{"same\nsame", "a\nb", true}}, "invalid_args",
               "oldText matches overlapping paragraphs (from paragraph 1 and from paragraph 2), so replaceAll cannot "
               "apply it safely. Include more surrounding text or make separate edits. No revised copy was written.");
  expect_error(same, {{"same\nsame", "a\nb", false}}, "ambiguous_match",
               "oldText appears 2 times. Include more surrounding text or pass replaceAll. No revised copy was written.");
  // Apart, the same replaceAll is fine.
  const std::string apart = p(run("same")) + p(run("same")) + p(run("x")) + p(run("same")) + p(run("same"));
  expect_text(apart, {{"same\nsame", "a\nb", true}}, "a\nb\nx\na\nb", 2);
}

}  // namespace
}  // namespace orrivel::testing
