#pragma once
#include <string>
#include <string_view>
namespace orrivel::text {
std::string to_lower_full(std::string_view utf8);
}
