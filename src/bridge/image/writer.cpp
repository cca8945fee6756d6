// The writer that never overwrites a file, the context grant of the app command, and the command.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bridge/context_grants.h"
#include "bridge/fsutil.h"
#include "bridge/image.h"
#include "lib/core/commands.h"

namespace orrivel::image {
namespace {

std::string image_writer_os_error(int err) { return errno_text(err) + " (os error " + std::to_string(err) + ")"; }

}  // namespace

// Creates path as a new file and reports success after the data has been written, synced and
// closed without error. The parent must already exist. The sync of the directory at the end is
// best effort: its result does not change the answer.
Status write_image_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  const std::filesystem::path parent = path.parent_path();
  const std::string shown = path.string();
  if (parent.empty()) return fail("bad_args", "outputPath has no parent directory");
  const std::string parent_text = parent.string();
  struct stat st {};
  // lstat does not follow a link in the last component, so a parent that is a link shows up as one
  // and is refused by the S_ISDIR test.
  if (::lstat(parent.c_str(), &st) != 0)
    return fail("bad_args", "output directory " + parent_text + ": " + image_writer_os_error(errno));
  const std::string not_real = "output directory " + parent_text + " must be a real directory, not a link";
  if (!S_ISDIR(st.st_mode)) return fail("bad_args", not_real);
  // The file is created through a descriptor of the directory that was judged, so a link put in
  // its place after the test cannot redirect the write.
  fs::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0) {
    // These errors mean that the parent stopped being a real directory after the lstat, so the
    // caller gets the same answer as from the test above.
    if (errno == ELOOP || errno == ENOTDIR) return fail("bad_args", not_real);
    return fail("write_failed", "cannot create " + shown + ": " + image_writer_os_error(errno));
  }
  const std::string name = path.filename().string();
  // O_EXCL makes the test for an existing name and the creation one atomic step, and a link under
  // that name counts as existing. The mode 0666 is reduced by the process umask.
  fs::UniqueFd fd(::openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    // The name was taken between an earlier check and this call. It has its own code, so a caller
    // can tell a collision from a disk failure, and the other file is left untouched.
    if (errno == EEXIST)
      return fail("output_exists",
                  shown + " was created while the image was generating; generated images never overwrite a file");
    return fail("write_failed", "cannot create " + shown + ": " + image_writer_os_error(errno));
  }
  // err keeps the first failure and each later step runs only while it is zero. The sync comes
  // before the close because it needs the open descriptor.
  int err = fs::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // release() gives up ownership first, so the descriptor is closed once even when close itself
  // reports an error.
  if (err == 0 && ::close(fd.release()) != 0) err = errno;
  if (err != 0) {
    // After a failed write or sync the descriptor is still owned and is closed here; after a
    // failed close there is nothing left to reset. The partial file is then removed, which frees
    // the name for another try instead of leaving a truncated image that blocks it.
    fd.reset();
    ::unlinkat(dir.get(), name.c_str(), 0);
    return fail("write_failed", "cannot write " + shown + ": " + image_writer_os_error(err));
  }
  ::fsync(dir.get());
  return {};
}

// The grant is looked up under the hash and the operation together, for example "image.edit", so
// the scope follows the request. Both a missing hash and a failed consume come back as
// approval_required. Call it before the work it is meant to authorize.
Status authorize_image_request(const ImageRequest& request) {
  if (!request.contextHash)
    return fail("approval_required", "image generation requires the active Lumivane context authorization hash");
  auto consumed = consume_context_grant(*request.contextHash, "image." + request.operation);
  if (!consumed) return fail("approval_required", context_grant_error_text(consumed.error()));
  return {};
}

void register_image_commands(commands::CommandRegistry& registry) {
  using commands::ArgType;
  // The command entry below keeps a pointer to this record, so it is static and outlives the
  // registration call.
  static const commands::RecordSpec kImageRequest{"ImageRequest",
                                                  {{"operation", ArgType::string},
                                                   {"prompt", ArgType::string, true},
                                                   {"aspectRatio", ArgType::string, true},
                                                   {"imagePath", ArgType::string, true},
                                                   {"referencePaths", ArgType::string_array, true},
                                                   {"outPath", ArgType::string, true},
                                                   {"removeBackground", ArgType::boolean, true},
                                                   {"version", ArgType::string, true},
                                                   {"testTimeScaling", ArgType::f64, true},
                                                   {"contextHash", ArgType::string, true}}};
  registry.add({"image_generate_cmd",
                {{"req", ArgType::record, false, &kImageRequest}},
                [](const nlohmann::json& args, const commands::CommandContext&) -> Result<commands::Answer> {
                  // One const request serves both calls, so what is generated is what was
                  // authorized. A refused grant returns before generate_image is reached.
                  const ImageRequest request = image_request_from_json(args["req"]);
                  TRY(authorize_image_request(request));
                  auto result = TRY(generate_image(request));
                  return image_result_json(result);
                }});
}

}  // namespace orrivel::image
