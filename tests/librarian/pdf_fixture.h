// A one-page PDF drawn with cairo's PDF surface, for the real pdftotext.
#pragma once

#include <cairo-pdf.h>
#include <cairo.h>

#include <filesystem>
#include <string>

namespace orrivel::librarian::testing {

inline void draw_pdf(const std::filesystem::path& path, const std::string& line) {
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), 300, 200);
  cairo_t* cr = cairo_create(surface);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 14);
  cairo_move_to(cr, 20, 50);
  cairo_show_text(cr, line.c_str());
  cairo_destroy(cr);
  cairo_surface_finish(surface);
  cairo_surface_destroy(surface);
}

}  // namespace orrivel::librarian::testing
