// The web pages and images embedded into the executable at build time.
#pragma once

#include <span>
#include <string_view>

namespace orrivel::assets {

struct Asset {
  const char* path;        // "/overlay.html", "/assets/office/desk.png"
  std::string_view bytes;
};

std::span<const Asset> all();

}  // namespace orrivel::assets
