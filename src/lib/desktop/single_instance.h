// The single-instance guard on the D-Bus session bus: the first start owns
// `<identifier>.SingleInstance` and serves `org.SingleInstance.DBus.ExecuteCallback(as argv, s
// cwd)`; a later start calls it with its own arguments and working directory and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bridge/error.h"

namespace orrivel::desktop {

inline constexpr std::string_view kSingleInstanceInterface = "org.SingleInstance.DBus";
inline constexpr std::string_view kSingleInstanceMethod = "ExecuteCallback";

// "<identifier>.SingleInstance" and the object path "/" + identifier with "." as "/" +
// "/SingleInstance".
std::string single_instance_bus_name(std::string_view identifier);
std::string single_instance_object_path(std::string_view identifier);

// The first instance's side: owns the name while it lives and runs `on_call` (on a thread of its
// own, not the GTK thread) for every hand-off.
class SingleInstance {
 public:
  using Callback = std::function<void(std::vector<std::string> argv, std::string cwd)>;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  struct Impl;
  explicit SingleInstance(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// What a start found: it is the first (and now serves), or it handed its arguments to the first.
struct HandedOff {};
using SingleInstanceOutcome = std::variant<std::unique_ptr<SingleInstance>, HandedOff>;

// Errors: kind "dbus_unavailable" without a session bus; "dbus_failed" when the name cannot be
// requested or the first instance does not answer the hand-off.
Result<SingleInstanceOutcome> acquire_single_instance(std::string_view identifier, const std::vector<std::string>& argv,
                                                      const std::string& cwd, SingleInstance::Callback on_call);

}  // namespace orrivel::desktop
