// Chunking as the index stores it: byte offsets into the untrimmed text, the 240-character tail,
// windows of long paragraphs.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/librarian.h"

namespace orrivel::librarian {
namespace {

struct Span {
  std::uint64_t ordinal, start, end;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<TextChunk>& chunks) {
  std::vector<Span> out;
  for (const TextChunk& c : chunks) out.push_back({c.ordinal, c.char_start, c.char_end});
  return out;
}

TEST(librarian_chunking, EdgesOfTheRules) {
  EXPECT_TRUE(chunk_text("").empty());
  EXPECT_TRUE(chunk_text(" \n\t\n ").empty());

  // A trimmed text of 1800 bytes is one chunk spanning the whole input, white space included.
  const std::string small = "  \n" + std::string(1800, 'a') + "\n\n ";
  auto one = chunk_text(small);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].content, std::string(1800, 'a'));
  EXPECT_EQ(spans(one), (std::vector<Span>{{0, 0, small.size()}}));

  // 1800 two-byte characters: 3600 bytes, one paragraph, one chunk.
  std::string wide;
  for (int i = 0; i < 1800; ++i) wide += "é";
  auto w = chunk_text(wide);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].content.size(), 3600u);

  // 3601 ASCII bytes: three windows.
  EXPECT_EQ(spans(chunk_text(std::string(3601, 'x'))),
            (std::vector<Span>{{0, 0, 1800}, {1, 1560, 3360}, {2, 3120, 3601}}));

  // A window end inside a two-byte character moves back to its first byte.
  const std::string shifted = "x" + wide + "é";  // 3603 bytes, odd offsets are character starts
  auto windows = chunk_text(shifted);
  ASSERT_GE(windows.size(), 2u);
  EXPECT_EQ(windows[0].char_end, 1799u);
  for (const TextChunk& c : windows) EXPECT_EQ(c.content.size() % 2, (c.char_start == 0) ? 1u : 0u) << c.ordinal;
}

TEST(librarian_chunking, PackedChunksCarryTheTailButNotItsOffsets) {
  const std::string a(900, 'a'), b(900, 'b');
  auto chunks = chunk_text(a + "\n\n" + b);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].content, a);
  EXPECT_EQ(chunks[1].content, std::string(240, 'a') + "\n\n" + b);
  EXPECT_EQ(spans(chunks), (std::vector<Span>{{0, 0, 900}, {1, 902, 1802}}));

  // The tail counts characters: 240 of "é" are 480 bytes.
  std::string wa;
  for (int i = 0; i < 450; ++i) wa += "é";
  auto wide = chunk_text(wa + "\n\n" + b);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[1].content.substr(0, 482), wa.substr(0, 480) + "\n\n");

  // Headings open paragraphs without a blank line; CR LF pairs never start or end one.
  std::string md;
  for (int i = 0; i < 3; ++i) md += "# Part " + std::to_string(i) + "\r\n" + std::string(700, 'm') + "\r\n";
  auto headed = chunk_text(md);
  const std::string part0 = "# Part 0\r\n" + std::string(700, 'm'), part1 = "# Part 1\r\n" + std::string(700, 'm');
  ASSERT_EQ(headed.size(), 2u);
  EXPECT_EQ(headed[0].content, part0 + "\n\n" + part1);
  EXPECT_EQ(spans(headed), (std::vector<Span>{{0, 0, 1422}, {1, 1424, 2134}}));
  for (const TextChunk& c : headed) EXPECT_NE(c.content.back(), '\r');
}

TEST(librarian_chunking, LongWhiteSpaceRunGivesAnEmptyWindowThatKeepsItsOrdinal) {
  const std::string text = std::string(1000, 'a') + std::string(3000, ' ') + std::string(1000, 'b');
  auto chunks = chunk_text("intro line\n\n" + text);
  ASSERT_GE(chunks.size(), 3u);
  bool empty_seen = false;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].ordinal, i);
    empty_seen |= chunks[i].content.empty();
  }
  EXPECT_TRUE(empty_seen);
  // The intro is flushed alone: windows never pack with other paragraphs.
  EXPECT_EQ(chunks[0].content, "intro line");
  EXPECT_EQ(chunks[1].char_start, 12u);
}

}  // namespace
}  // namespace orrivel::librarian
