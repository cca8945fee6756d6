// Text extraction from opened descriptors: the capped text read, DOCX through the document
// readers, and PDF through pdftotext (the real one on a drawn PDF, and stand-ins by path).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/documents/zip.h"
#include "bridge/fsutil.h"
#include "bridge/input_halt.h"
#include "bridge/librarian.h"
#include "docx_fixture.h"
#include "pdf_fixture.h"
#include "support/fake_program.h"
#include "support/temp_home.h"

namespace orrivel::librarian {
namespace {

namespace fsys = std::filesystem;
using orrivel::testing::FakeAnswer;
using orrivel::testing::FakeProgram;
using orrivel::testing::ScopedEnv;

// Each test gets its own TMPDIR inside the temporary home, so a private copy that a PDF extraction
// leaves behind shows up in a directory the test can list.
class librarian_extract : public orrivel::testing::TempHomeTest {
 protected:
  void SetUp() override {
    tmp = home.path() / "tmp";
    fsys::create_directories(tmp);
    env.emplace("TMPDIR", tmp.string());
  }
  // The program list is set through a free function and outlives the test object, so it is cleared
  // here, which also covers a test that stopped at a failed ASSERT.
  void TearDown() override { set_pdftotext_programs_for_testing({}); }

  // Callers write file(...).get() inside the call under test. The temporary UniqueFd lives until
  // the end of that full expression, so the descriptor stays open for the whole extraction and is
  // closed straight after.
  fs::UniqueFd file(const std::string& name, const std::string& bytes) {
    const fsys::path p = home.path() / name;
    orrivel::testing::write_file(p, bytes);
    return fs::UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  }
  // No private copy left (the stand-in programs live in the same directory).
  bool tmp_empty() const {
    for (const auto& e : fsys::directory_iterator(tmp))
      if (e.path().filename().string().starts_with("lumivane-librarian-")) return false;
    return true;
  }

  fsys::path tmp;
  std::optional<ScopedEnv> env;
};

TEST_F(librarian_extract, TextReadIsCappedAndStrict) {
  // The result has two levels: the outer one is an error or success, the inner one is the text or
  // nothing. The cap is inclusive, so 500000 bytes give text, while 500001 succeed with an empty
  // inner value and no error.
  auto exact = read_index_text(file("a.txt", std::string(500000, 'a')).get(), 500000);
  ASSERT_TRUE(exact && *exact);
  EXPECT_EQ((*exact)->size(), 500000u);
  auto over = read_index_text(file("b.txt", std::string(500001, 'a')).get(), 500000);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  auto empty = read_index_text(file("c.txt", "").get(), 500000);
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(**empty, "");
  // The second sample is UTF-16 with its byte-order mark. Its length of 6 is passed explicitly
  // because the embedded zero bytes would otherwise end the string early.
  for (const std::string& bad : {std::string("ok \xff"), std::string("\xff\xfeh\0i\0", 6)}) {
    auto r = read_index_text(file("d.txt", bad).get(), 500000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, "io_failed");
    EXPECT_EQ(r.error().message, "opened file is not valid UTF-8 text");
  }
  // The read starts at offset 0 whatever the position, and the byte-order mark stays.
  auto fd = file("e.txt", "\xEF\xBB\xBFhello");
  ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
  EXPECT_EQ(**read_index_text(fd.get(), 100), "\xEF\xBB\xBFhello");
}

TEST_F(librarian_extract, DocxTakesEveryTextNodeAndComment) {
  // Every case built on this prefix starts with the comment's text. Node texts are joined by one
  // space and keep their own, so " lead " and "Word" give " lead  Word" with two spaces.
  const std::string w = R"(<?xml version="1.0"?><!-- lead --><w:document xmlns:w="urn:w"><w:body>)";
  const struct {
    std::string xml;
    std::optional<std::string> text;
  } cases[] = {
      {w + "<w:p><w:r><w:t>Word</w:t></w:r></w:p></w:body></w:document>", " lead  Word"},
      {w + "<w:p><w:r><w:t>Hello</w:t></w:r><w:r><w:t>world</w:t></w:r></w:p><w:p><w:r><w:t xml:space=\"preserve\"> "
           "x </w:t></w:r></w:p></w:body></w:document><!--tail-->",
       " lead  Hello world  x  tail"},
      {"<w:document xmlns:w=\"urn:w\"><w:t>  </w:t><w:t>\n</w:t></w:document>", std::nullopt},
      {"<!DOCTYPE d><d>text</d>", std::nullopt},
      {"<d>unclosed", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract_document_text(file("t.docx", testing::docx_of(c.xml)).get(), "docx"), c.text) << c.xml;
  }
  auto fd = file("u.docx", testing::docx_of("<d>x</d>"));
  // The kind is matched exactly: the same descriptor holds a readable DOCX, yet neither upper case
  // nor "doc" yields text.
  EXPECT_EQ(extract_document_text(fd.get(), "DOCX"), std::nullopt);
  EXPECT_EQ(extract_document_text(fd.get(), "doc"), std::nullopt);
  EXPECT_EQ(extract_document_text(file("v.docx", "not a zip").get(), "docx"), std::nullopt);

  // A main part over 500000 bytes once inflated gives nothing; one of exactly 500000 gives its text.
  const std::string shell = "<d></d>";
  // The tags take 3 + 4 = 7 bytes, so 499993 letters bring the part to exactly 500000.
  const std::string at_cap = "<d>" + std::string(500000 - 7, 'a') + "</d>";
  ASSERT_EQ(at_cap.size(), 500000u);
  EXPECT_EQ(extract_document_text(file("w.docx", testing::docx_of(at_cap)).get(), "docx")->size(), 500000u - 7);
  // The trailing space leaves the XML well formed, so only the size, now 500001, can be the reason
  // for no result.
  EXPECT_EQ(extract_document_text(file("x.docx", testing::docx_of(at_cap + " ")).get(), "docx"), std::nullopt);
  // Many small nodes within the size bound still parse.
  std::string dense = "<d>";
  while (dense.size() < 499000) dense += "<a/>b";
  // The loop adds 5 bytes a turn to the opening 3 and stops after 99800 turns at 499003. With the
  // closing tag the part is 499007 bytes, under the cap but with 99800 separate text nodes.
  dense += "</d>";
  EXPECT_TRUE(extract_document_text(file("y.docx", testing::docx_of(dense)).get(), "docx"));
}

TEST_F(librarian_extract, RealPdftotextReadsADrawnPdfThroughAPrivateCopy) {
  testing::draw_pdf(home.path() / "drawn.pdf", "Quarterly harbour survey");
  fs::UniqueFd fd(::open((home.path() / "drawn.pdf").c_str(), O_RDONLY | O_CLOEXEC));
  auto text = extract_document_text(fd.get(), "pdf");
  ASSERT_TRUE(text);
  // A search and not an equality, since pdftotext adds line ends and a form feed around the drawn
  // words.
  EXPECT_NE(text->find("Quarterly harbour survey"), std::string::npos) << *text;
  EXPECT_TRUE(tmp_empty());
}

TEST_F(librarian_extract, PdftotextStandIns) {
  FakeProgram fake("pdftotext");
  const std::string missing = (home.path() / "no-such-pdftotext").string();
  set_pdftotext_programs_for_testing({fake.path().string()});
  auto pdf = [&] { return file("p.pdf", "%PDF-1.4 fake"); };

  // Output from a run that exits with a non-zero code is dropped, even when it looks usable.
  fake.answer({.stdout_text = "text", .exit_code = 1});
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);
  fake.answer({.stdout_text = " \n\t "});
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);
  // Invalid bytes from the program are replaced with U+FFFD (EF BF BD in UTF-8), whereas
  // read_index_text refuses such input.
  fake.answer({.stdout_text = "bad \xff byte"});
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), "bad \xEF\xBF\xBD byte");
  const auto calls = fake.calls();
  ASSERT_FALSE(calls.empty());
  ASSERT_EQ(calls.back().args.size(), 3u);
  EXPECT_EQ(calls.back().args[0], "-q");
  EXPECT_TRUE(calls.back().args[1].starts_with(tmp.string() + "/lumivane-librarian-")) << calls.back().args[1];
  EXPECT_TRUE(calls.back().args[1].ends_with(".pdf"));
  EXPECT_EQ(calls.back().args[2], "-");
  EXPECT_TRUE(tmp_empty());

  // Only the second program exists; then neither.
  set_pdftotext_programs_for_testing({missing, fake.path().string()});
  fake.answer({.stdout_text = "from the second"});
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), "from the second");
  set_pdftotext_programs_for_testing({missing, missing + "2"});
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);

  // More than 500000 bytes, then a hang: killed as soon as the cap is passed.
  set_pdftotext_programs_for_testing({fake.path().string()});
  // One byte past the cap and then a 30 second sleep: returning within 5 seconds is possible only
  // if the extractor does not wait for the program to exit.
  fake.answer({.stdout_text = std::string(500001, 'z'), .sleep_after_output = std::chrono::seconds(30)});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(fake.calls().back().finished);
  EXPECT_TRUE(tmp_empty());

  // A hang ends at the deadline.
  fake.answer({.sleep_before_output = std::chrono::seconds(30)});
  set_pdftotext_timeout_for_testing(std::chrono::milliseconds(300));
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The long deadline has to be back before the halt case below. With 300 ms still set, the
  // timeout would fall together with the halt and could end the run in its place.
  set_pdftotext_timeout_for_testing(std::chrono::seconds(60));
  EXPECT_TRUE(tmp_empty());

  // And on the emergency stop, within 300 ms of it.
  std::chrono::steady_clock::time_point halted_at;
  std::thread halter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    halted_at = std::chrono::steady_clock::now();
    engage_halt("test", false);
  });
  EXPECT_EQ(extract_document_text(pdf().get(), "pdf"), std::nullopt);
  // Taken before join, so that waiting for the thread does not count towards the measured delay.
  const auto ended = std::chrono::steady_clock::now();
  halter.join();
  // The halt is not tied to this test object; left engaged, it would carry over into later tests
  // of the same process.
  release_halt();
  EXPECT_LT(ended - halted_at, std::chrono::milliseconds(300));
  EXPECT_TRUE(tmp_empty());
}

}  // namespace
}  // namespace orrivel::librarian
