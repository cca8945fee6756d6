// Shared fixture of the document tool tests: a host pin over a copy of a real binary, a
// temporary HOME, and small builders of DOCX packages and of the raw ZIP faults they may carry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge/documents.h"
#include "bridge/local_tool_host.h"
#include "support/temp_home.h"

namespace orrivel::testing {

inline constexpr std::string_view kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// A main part: declaration, w:document binding w, a w:body holding `inner`.
std::string body_xml(std::string_view inner);
// Paragraphs with one run each.
std::string paragraphs_xml(const std::vector<std::string>& texts);

using Parts = std::vector<std::pair<std::string, std::string>>;
// A package of the given entries in order, each deflated.
std::string make_docx(const Parts& parts);
std::string make_docx_body(std::string_view inner);

// Byte position of the central directory record of `name`.
std::size_t central_record(const std::string& zip, std::string_view name);
void put_u32(std::string& bytes, std::size_t at, std::uint32_t value);
void put_u16(std::string& bytes, std::size_t at, std::uint16_t value);

class DocumentsTest : public TempHomeTest {
 protected:
  void SetUp() override;
  void break_pin();
  std::filesystem::path put(std::string_view name, std::string_view bytes);

  local_tool_host::HostPin pin_;
  std::filesystem::path exe_;
};

}  // namespace orrivel::testing
