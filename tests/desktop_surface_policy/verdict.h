#pragma once

#include <string>

#include "bridge/error.h"

namespace orrivel::desktop_surface_policy {

// "ok", or the error as "kind: message", so a table can name the outcome it expects.
template <class T>
std::string verdict(const Result<T>& r) {
  return r ? "ok" : r.error().kind + ": " + r.error().message;
}

}  // namespace orrivel::desktop_surface_policy
