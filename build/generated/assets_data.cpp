// Generated at build time; do not edit.
#include "lib/assets.h"

namespace orrivel::assets {
namespace {
}  // namespace

std::span<const Asset> all() {
  static const Asset table[] = {
    {nullptr, {}}};
  return {table, 0};
}

}  // namespace orrivel::assets
