#include "documents/docx_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace orrivel::testing {

std::string body_xml(std::string_view inner) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document xmlns:w=\"") +
         std::string(kW) + "\"><w:body>" + std::string(inner) + "</w:body></w:document>";
}

std::string paragraphs_xml(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) out += "<w:p><w:r><w:t xml:space=\"preserve\">" + t + "</w:t></w:r></w:p>";
  return out;
}

std::string make_docx(const Parts& parts) {
  documents::zip::Writer writer;
  for (const auto& [name, content] : parts) {
    auto added = writer.add(name, content, documents::zip::kDeflated, 0, documents::zip::kDosDate1980, 0644);
    EXPECT_TRUE(added) << added.error();
  }
  auto bytes = writer.finish();
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes.value_or("");
}

std::string make_docx_body(std::string_view inner) {
  return make_docx({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", body_xml(inner)}});
}

std::size_t central_record(const std::string& zip, std::string_view name) {
  const std::string sig("PK\x01\x02", 4);
  for (std::size_t at = zip.find(sig); at != std::string::npos; at = zip.find(sig, at + 1)) {
    const std::size_t len = static_cast<unsigned char>(zip[at + 28]) | (static_cast<unsigned char>(zip[at + 29]) << 8);
    if (zip.compare(at + 46, len, name) == 0) return at;
  }
  ADD_FAILURE() << "no central record for " << name;
  return 0;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

void DocumentsTest::SetUp() {
  exe_ = home.path() / "host-copy";
  std::filesystem::copy_file("/bin/true", exe_);
  auto pin = local_tool_host::pin_host_read_only(local_tool_host::path_attestor(exe_));
  ASSERT_TRUE(pin) << pin.error().message;
  pin_ = *pin;
}

void DocumentsTest::break_pin() {
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, exe_.c_str(), times, 0), 0);
}

std::filesystem::path DocumentsTest::put(std::string_view name, std::string_view bytes) {
  const std::filesystem::path p = home.path() / name;
  write_file(p, bytes);
  return p;
}

}  // namespace orrivel::testing
