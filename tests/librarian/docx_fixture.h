// A minimal DOCX package around one main document part.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "bridge/documents/zip.h"

namespace orrivel::librarian::testing {

inline std::string docx_of(const std::string& document_xml) {
  documents::zip::Writer w;
  EXPECT_TRUE(w.add("[Content_Types].xml", "<Types/>", documents::zip::kDeflated, 0, documents::zip::kDosDate1980, 0644));
  EXPECT_TRUE(w.add("word/document.xml", document_xml, documents::zip::kDeflated, 0, documents::zip::kDosDate1980, 0644));
  return *w.finish();
}

}  // namespace orrivel::librarian::testing
