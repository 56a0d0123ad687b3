/*
 * Puts a verified copy of the host program in a folder named after the version, then starts it as
 * a child that is meant to outlive the application. stage() hashes the program, reuses a copy with
 * the same digest, and otherwise writes a temporary file beside it that is renamed into place only
 * after its digest has been checked. stage_pty_host() reduces any failure to a choice between the
 * program itself and nothing. spawn_detached_pty_host() hands the path to the reaper and returns
 * the shared stop and exit objects through which kill_child() and poll_child() later work.
 */
#include "terminals/terminal_host/host_staging.hpp"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/files/unique_fd.hpp"
#include "libs/core/log.hpp"
#include "libs/core/try.hpp"
#include "libs/process/process_exit_signal.hpp"
#include "libs/pty_host/host_files.hpp"
#include "libs/pty_host/terminal_environment.hpp"

extern char** environ;

namespace vz::terminals {
namespace {

constexpr std::size_t kDigestChunk = 65'536;

std::unexpected<StagingError> fail(StagingErrorKind kind) { return std::unexpected(StagingError{kind, {}}); }
// The default argument reads errno at the moment of the call, so call this straight after the
// failed system call, before anything else can change errno.
std::unexpected<StagingError> fail_errno(int error = errno) {
  return std::unexpected(StagingError{StagingErrorKind::Io, std::error_code(error, std::system_category())});
}

// Reads from the descriptor's current position to its end, so it expects a freshly opened file.
StagingResult<core::Sha256Digest> digest_of(int fd) {
  core::Sha256 hasher;
  std::vector<std::uint8_t> buffer(kDigestChunk);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Checked on the bytes really read, not on a size asked for beforehand, so a file that grows
    // meanwhile is still stopped. Exactly kMaxHostExecutableBytes passes; one byte more does not.
    if (total > kMaxHostExecutableBytes) return fail(StagingErrorKind::TooLarge);
    hasher.update(core::ByteView(buffer.data(), static_cast<std::size_t>(n)));
  }
  return hasher.finish();
}

// The null offsets make copy_file_range use and advance the descriptors' own positions. If it
// stops being possible after 1 MiB, the read and write loop below goes on from byte 1,048,576 and
// nothing is copied twice or skipped.
StagingResult<> copy_all(int from, int to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 20, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) break;
    if (n < 0) return fail_errno();
    if (n == 0) return {};
  }
  // No kernel copy between these files: read and write.
  std::vector<std::uint8_t> buffer(kDigestChunk);
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail_errno();
    if (n == 0) return {};
    // A write may take less than it was given: of 65,536 bytes with 40,000 taken, the next round
    // writes the other 25,536.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail_errno();
      done += w;
    }
  }
}

StagingResult<std::filesystem::path> stage(const std::filesystem::path& program, const std::filesystem::path& data_dir,
                                           std::string_view version) {
  // Must come before the version is joined to `data_dir`: a version with a slash or a leading dot
  // could name a folder outside it.
  if (!valid_version(version)) return fail(StagingErrorKind::InvalidVersion);
  // The program is hashed first, so one that is missing, unreadable or too large fails before a
  // folder is made.
  const auto expected = VZ_TRY(sha256_file(program));
  const std::filesystem::path folder = data_dir / std::string(version);
  if (auto made = pty::ensure_private_dir(folder); !made) {
    return std::unexpected(StagingError{StagingErrorKind::Io, made.error().os});
  }
  const std::filesystem::path staged = folder / std::string(kHostExecutableName);
  struct stat info {};
  // lstat does not follow links, so a symbolic link under the staged name is refused as not
  // regular instead of being hashed through. ENOENT is the one error that leads on to copying.
  if (::lstat(staged.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return fail(StagingErrorKind::NotRegularFile);
    // A regular file with another digest is no error: it falls through and is replaced by the
    // rename.
    if (VZ_TRY(sha256_file(staged)) == expected) return staged;
  } else if (errno != ENOENT) {
    return fail_errno();
  }
  // Eight random bytes keep two processes that stage the same version apart. The temporary lies in
  // the same folder as the final name because rename cannot cross file systems.
  auto random = core::random_bytes(8);
  if (!random) return fail(StagingErrorKind::NoRandomness);
  const std::filesystem::path temporary =
      folder / ("." + std::string(kHostExecutableName) + "." + pty::to_hex(*random) + ".tmp");
  // stage_versioned_copy() leaves its temporary behind when it fails, so it is unlinked here.
  if (auto copied = stage_versioned_copy(program, temporary, expected, staged); !copied) {
    ::unlink(temporary.c_str());
    return std::unexpected(copied.error());
  }
  return staged;
}

// The application's environment with the terminals' corrections applied.
std::vector<pty::EnvironmentEntry> host_environment(const pty::InheritedEnvironment& corrections) {
  std::vector<std::pair<std::string, std::string>> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    // Splits at the first equals sign only: "A=b=c" becomes the name "A" with the value "b=c".
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  auto remove = [&](std::string_view name) {
    std::erase_if(variables, [&](const auto& v) { return v.first == name; });
  };
  // The old entry goes first, so a name never appears twice. An overlay entry without a value just
  // removes the variable, and since `removed` is applied last, a name in both lists ends up
  // absent.
  for (const auto& [name, value] : corrections.overlay) {
    remove(name);
    if (value) variables.emplace_back(name, *value);
  }
  for (const auto& name : corrections.removed) remove(name);
  return variables;
}

}  // namespace

std::string_view StagingError::message() const {
  switch (kind) {
    case StagingErrorKind::Io:
      return "operating system error";
    case StagingErrorKind::InvalidVersion:
      return "invalid version";
    case StagingErrorKind::TooLarge:
      return "host executable is too large";
    case StagingErrorKind::NotRegularFile:
      return "host copy is not a regular file";
    case StagingErrorKind::NoRandomness:
      return "no randomness";
    case StagingErrorKind::Mismatch:
      return "host copy does not match the bundled executable";
  }
  return "operating system error";
}

bool valid_version(std::string_view version) {
  // Refusing a leading dot rules out "." and ".." as well as hidden names; the loop below keeps
  // out slashes, spaces and control characters.
  if (version.empty() || version.size() > 64 || version.front() == '.') return false;
  for (char c : version) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

StagingResult<core::Sha256Digest> sha256_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail_errno();
  return digest_of(fd.get());
}

StagingResult<> stage_versioned_copy(const std::filesystem::path& program, const std::filesystem::path& temporary,
                                     const core::Sha256Digest& expected, const std::filesystem::path& staged) {
  core::UniqueFd from(::open(program.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) return fail_errno();
  // Owner-only from the start: nobody else ever sees a writable copy.
  core::UniqueFd to(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!to) return fail_errno();
  if (auto copied = copy_all(from.get(), to.get()); !copied) return copied;
  // The data must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  while (::fsync(to.get()) != 0) {
    if (errno != EINTR) return fail_errno();
  }
  // Closed before the rename because Linux refuses to execute a file that is still open for
  // writing (ETXTBSY).
  to.reset();
  from.reset();
  // Opens the copy anew by its path, so the digest covers what was written and not what was read
  // from the program.
  if (VZ_TRY(sha256_file(temporary)) != expected) return fail(StagingErrorKind::Mismatch);
  // The mode given to open() is cut by the umask: with umask 0100 the file would be 0600 and could
  // not be executed.
  if (::chmod(temporary.c_str(), 0700) != 0) return fail_errno();
  // Replaces an older copy in one step; a host already running from it keeps its file.
  if (::rename(temporary.c_str(), staged.c_str()) != 0) return fail_errno();
  return {};
}

std::optional<std::filesystem::path> stage_pty_host(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir, std::string_view version,
                                                    bool in_application_image) {
  auto staged = stage(program, data_dir, version);
  if (staged) return std::move(*staged);
  core::log_warn("terminal_host.stage_copy_failed");
  if (in_application_image) return std::nullopt;
  return program;
}

std::optional<std::filesystem::path> stage_pty_host(const std::filesystem::path& program,
                                                    const std::filesystem::path& data_dir, std::string_view version) {
  // Only the presence of the variable counts, so an empty value also means an application image.
  return stage_pty_host(program, data_dir, version, std::getenv("APPIMAGE") != nullptr);
}

std::expected<HostChild, std::error_code> spawn_detached_pty_host(const pty::ReaperHandle& reaper,
                                                                  const std::filesystem::path& program,
                                                                  const std::vector<std::string>& arguments,
                                                                  const pty::InheritedEnvironment& environment) {
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return std::unexpected(std::error_code(errno, std::system_category()));
  auto stop = pty::StopState::create();
  if (!stop) return std::unexpected(std::error_code(errno, std::system_category()));
  std::error_code ignored;
  // The error is ignored because a failure, such as a deleted working directory, shows as an empty
  // path, and the host then starts in "/".
  std::filesystem::path working = std::filesystem::current_path(ignored);
  if (working.empty()) working = "/";

  // A session of its own (so also a process group of its own): a signal to
  // the application's group does not reach the host. Signal mask and
  // handlers start clean; no descriptor but /dev/null on 0 to 2 is passed.
  // The host outlives the application: the reaper's shutdown releases it.
  auto started = reaper.start_piped_child(pty::PipedChildStart{
      .command = {.program = program.string(),
                  .arguments = arguments,
                  .working_directory = working.string(),
                  .environment = host_environment(environment)},
      .stdio = {.input = null.get(), .output = null.get(), .error = null.get()},
      .stop = stop,
      .on_exit = pty::SessionSweep::Keep,
      .at_shutdown = pty::AtShutdown::Release,
  });
  if (!started) return std::unexpected(std::error_code(started.error().number, std::system_category()));
  // `stop` is shared with the reaper's start request, which is how kill_child() reaches the
  // running host.
  return HostChild{.pid = started->pid, .stop = std::move(stop), .exit = std::move(started->exit)};
}

// A missing exit object reads as still running. A host that ended with code 3 gives exited and 3;
// one ended by a signal gives exited and no code.
ChildStatus poll_child(const HostChild& child) {
  auto status = child.exit ? child.exit->get() : std::nullopt;
  if (!status) return ChildStatus{};
  ChildStatus ended{.exited = true, .exit_code = std::nullopt};
  if (!status->signal) ended.exit_code = status->code;
  return ended;
}

void kill_child(const HostChild& child) {
  if (child.stop) child.stop->force();
}

}  // namespace vz::terminals
