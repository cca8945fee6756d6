/*
 * Decides at start-up whether this process serves later starts or passes its arguments to the one
 * already running. acquire_single_instance() registers the handler, then asks the bus for the
 * name: the owner gets a thread that dispatches calls to on_message(), while a process that finds
 * the name taken sends its arguments through hand_off(). Both roles use the same private
 * connection, and each path out of the function either closes it or leaves it to the
 * SingleInstance. From then on the thread and the destructor share Impl, so the thread has to end
 * before anything in it is taken down.
 */
#include "lib/desktop/single_instance.h"

#include <dbus/dbus.h>

#include <atomic>
#include <cstdio>

#include <fmt/core.h>

#include "bridge/runtime.h"
#include "bridge/text.h"

namespace orrivel::desktop {

// The bus handler and the thread hold plain pointers to this object, so it must stay at one
// address and outlive both. It has no destructor of its own: whoever drops it closes the
// connection first.
struct SingleInstance::Impl {
  DBusConnection* connection = nullptr;
  std::string name;
  std::string path;
  Callback on_call;
  std::atomic<bool> stop{false};
  runtime::NamedThread thread;
};

namespace {

constexpr int kHandOffTimeoutMs = 10'000;
// Upper bound on one wait of the dispatch loop, and so on how long an idle thread takes to notice
// `stop`.
constexpr int kDispatchWaitMs = 100;
// A first instance that quits between our name request and our call makes the call fail with
// "no owner": the name is then free, so the request is repeated a few times.
constexpr int kAttempts = 3;

std::string error_text(const DBusError& error) {
  return fmt::format("{}: {}", error.name ? error.name : "?", error.message ? error.message : "");
}

// libdbus wants a private connection closed explicitly before its last reference is dropped; an
// unref alone is not enough.
void close_connection(DBusConnection* connection) {
  dbus_connection_close(connection);
  dbus_connection_unref(connection);
}

// Runs on the single-instance thread, the only place where the connection is dispatched. Calls
// with another interface or method are left to libdbus, and wrong argument types are answered with
// an error without reaching the callback.
DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message, void* data) {
  auto* impl = static_cast<SingleInstance::Impl*>(data);
  std::string iface(kSingleInstanceInterface);
  std::string method(kSingleInstanceMethod);
  if (!dbus_message_is_method_call(message, iface.c_str(), method.c_str()))
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;

  DBusError error;
  dbus_error_init(&error);
  char** argv = nullptr;
  int argc = 0;
  const char* cwd = nullptr;
  if (!dbus_message_get_args(message, &error, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &argv, &argc, DBUS_TYPE_STRING, &cwd,
                             DBUS_TYPE_INVALID)) {
    DBusMessage* reply = dbus_message_new_error(message, DBUS_ERROR_INVALID_ARGS, error.message);
    if (reply) {
      dbus_connection_send(connection, reply, nullptr);
      dbus_message_unref(reply);
    }
    dbus_error_free(&error);
    return DBUS_HANDLER_RESULT_HANDLED;
  }
  // The array is a copy that libdbus allocated and must be freed here, while `cwd` points into the
  // message. Both are copied into strings the callback can own.
  std::vector<std::string> args(argv, argv + argc);
  dbus_free_string_array(argv);
  std::string dir = cwd ? cwd : "";
  if (DBusMessage* reply = dbus_message_new_method_return(message)) {
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
  }
  // The answer leaves before the callback runs, so a slow callback does not hold up the later
  // start, which blocks for it. A delivered hand-off therefore means the arguments arrived, not
  // that they were acted on.
  dbus_connection_flush(connection);
  impl->on_call(std::move(args), std::move(dir));
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The first entry, the unregister hook, is null: removing the path does not free Impl, which
// belongs to its unique_ptr.
const DBusObjectPathVTable kVTable = {nullptr, on_message, nullptr, nullptr, nullptr, nullptr};

// `no_owner` is the one result worth another try, because the name has become free; `failed` ends
// the attempts.
enum class CallResult { delivered, no_owner, failed };

CallResult hand_off(DBusConnection* connection, const std::string& name, const std::string& path,
                    const std::vector<std::string>& argv, const std::string& cwd, std::string& why) {
  std::string iface(kSingleInstanceInterface);
  std::string method(kSingleInstanceMethod);
  DBusMessage* call = dbus_message_new_method_call(name.c_str(), path.c_str(), iface.c_str(), method.c_str());
  if (!call) {
    why = "out of memory";
    return CallResult::failed;
  }
  // D-Bus strings must be valid UTF-8; an argument that is not arrives with replacements.
  std::vector<std::string> texts;
  for (const std::string& a : argv) texts.push_back(text::lossy_utf8(a));
  // Pointers are taken only once `texts` is complete. Growing the vector moves its strings, and
  // the characters of a short string move with it.
  std::vector<const char*> pointers;
  for (const std::string& t : texts) pointers.push_back(t.c_str());
  const char** array = pointers.data();
  int count = static_cast<int>(pointers.size());
  std::string dir = text::lossy_utf8(cwd);
  const char* dir_c = dir.c_str();
  if (!dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &array, count, DBUS_TYPE_STRING, &dir_c,
                                DBUS_TYPE_INVALID)) {
    dbus_message_unref(call);
    why = "could not build the hand-off message";
    return CallResult::failed;
  }
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, call, kHandOffTimeoutMs, &error);
  dbus_message_unref(call);
  if (reply) {
    dbus_message_unref(reply);
    return CallResult::delivered;
  }
  // Either error says that nobody owns the name any more. A timeout is not among them: the first
  // instance still exists then, and asking for the name again would not help.
  bool gone = dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
              dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
  why = error_text(error);
  dbus_error_free(&error);
  return gone ? CallResult::no_owner : CallResult::failed;
}

}  // namespace

std::string single_instance_bus_name(std::string_view identifier) {
  return std::string(identifier) + ".SingleInstance";
}

std::string single_instance_object_path(std::string_view identifier) {
  // For "com.example.app" this gives "/com/example/app/SingleInstance".
  std::string path = "/" + single_instance_bus_name(identifier);
  for (char& c : path)
    if (c == '.') c = '/';
  return path;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
  // The order matters: the thread uses the connection and Impl, so it is stopped and joined first.
  // The name is given up next, and a later start can then become the first instance. The join also
  // waits for a callback in progress, so the callback must not wait for the thread that runs this
  // destructor.
  impl_->stop.store(true);
  (void)impl_->thread.join();
  DBusError error;
  dbus_error_init(&error);
  dbus_bus_release_name(impl_->connection, impl_->name.c_str(), &error);
  dbus_error_free(&error);
  dbus_connection_unregister_object_path(impl_->connection, impl_->path.c_str());
  close_connection(impl_->connection);
}

Result<SingleInstanceOutcome> acquire_single_instance(std::string_view identifier, const std::vector<std::string>& argv,
                                                      const std::string& cwd, SingleInstance::Callback on_call) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  // A private connection: GTK and WebKit keep their own GDBus connections, and closing this one
  // must not touch theirs.
  DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!connection) {
    std::string why = error_text(error);
    dbus_error_free(&error);
    return fail("dbus_unavailable", "no session bus: " + why);
  }
  // libdbus by default ends the process when a bus connection is lost. With this off, a vanished
  // session bus only ends the dispatch loop.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);

  auto impl = std::make_unique<SingleInstance::Impl>();
  impl->connection = connection;
  impl->name = single_instance_bus_name(identifier);
  impl->path = single_instance_object_path(identifier);
  impl->on_call = std::move(on_call);
  // Registered before the name is requested, so a hand-off that arrives the moment the name is
  // ours finds its handler.
  if (!dbus_connection_try_register_object_path(connection, impl->path.c_str(), &kVTable, impl.get(), &error)) {
    std::string why = error_text(error);
    dbus_error_free(&error);
    close_connection(connection);
    return fail("dbus_failed", "register " + impl->path + ": " + why);
  }

  std::string why;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Without queueing, a taken name is answered with EXISTS at once, and this process cannot
    // become the owner later, after it has handed over its arguments.
    int rc = dbus_bus_request_name(connection, impl->name.c_str(), DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (rc == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER || rc == DBUS_REQUEST_NAME_REPLY_ALREADY_OWNER) {
      SingleInstance::Impl* raw = impl.get();
      // The loop starts after the name is won; a call that arrives in between waits in the
      // connection's queue. It ends on `stop` or when the connection is lost.
      auto thread = runtime::spawn_named("single-instance", [raw] {
        while (!raw->stop.load() && dbus_connection_read_write_dispatch(raw->connection, kDispatchWaitMs)) {
        }
      });
      if (!thread) {
        dbus_connection_unregister_object_path(connection, impl->path.c_str());
        close_connection(connection);
        return fail("dbus_failed", "start the single-instance thread: " + thread.error().message);
      }
      impl->thread = std::move(*thread);
      return SingleInstanceOutcome(std::make_unique<SingleInstance>(std::move(impl)));
    }
    if (rc != DBUS_REQUEST_NAME_REPLY_EXISTS) {
      why = dbus_error_is_set(&error) ? error_text(error) : fmt::format("request name answered {}", rc);
      dbus_error_free(&error);
      break;
    }
    CallResult sent = hand_off(connection, impl->name, impl->path, argv, cwd, why);
    if (sent == CallResult::delivered) {
      dbus_connection_unregister_object_path(connection, impl->path.c_str());
      close_connection(connection);
      return SingleInstanceOutcome(HandedOff{});
    }
    if (sent == CallResult::failed) break;
  }
  // Reached after a failure or when every attempt met a name without an owner; `why` then holds
  // the reason from the last attempt.
  dbus_connection_unregister_object_path(connection, impl->path.c_str());
  close_connection(connection);
  return fail("dbus_failed", fmt::format("single instance {}: {}", impl->name, why));
}

}  // namespace orrivel::desktop
