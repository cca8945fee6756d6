#include "bridge/text.h"
namespace orrivel::text {
std::string to_lower_full(std::string_view utf8) { return std::string(utf8); }
}
