#include "tasks/tickets/tool_staging.hpp"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/tickets/private_files.hpp"

namespace vz::tasks::tickets {
namespace {

namespace board = vz::tickets;

constexpr std::string_view kToolName = "velmora-tickets";
constexpr std::string_view kStagingFolder = "TicketMCP";
constexpr std::size_t kDigestDigitsInName = 16;
// Far beyond any build of the tool (a sanitizer build is about 40 MB).
constexpr std::size_t kLargestProgram = std::size_t{512} << 20;

const std::unexpected<board::Error> kUnavailable{board::Error::HelperUnavailable};

// ".exe" when the executable's name ends in ".exe" after a non-leading dot.
std::string executable_suffix(const std::filesystem::path& executable) {
  const std::string name = executable.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name.compare(dot + 1, std::string::npos, "exe") != 0) return {};
  return ".exe";
}

// The whole of a regular file, read through one descriptor.
std::optional<std::string> read_whole(const core::UniqueFd& file) {
  struct stat info {};
  if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  auto bytes = core::read_to_end(file.get(), static_cast<std::size_t>(info.st_size), kLargestProgram);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The permission bits of the installed program, read anew.
std::optional<mode_t> permission_bits(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// The staging folder: "TicketMCP" beside the storage folder, private.
std::optional<std::filesystem::path> staging_folder(std::filesystem::path tickets_folder) {
  if (!tickets_folder.has_filename()) tickets_folder = tickets_folder.parent_path();
  if (!tickets_folder.is_absolute() || !tickets_folder.has_relative_path()) return std::nullopt;
  std::filesystem::path folder = tickets_folder.parent_path() / kStagingFolder;
  if (!core::create_private_directories(folder)) return std::nullopt;
  if (!core::harden_private_path(folder, core::PathKind::Directory, core::MissingPolicy::Refuse)) {
    return std::nullopt;
  }
  return folder;
}

// True when the staged name holds our own private file with the very bytes
// of the installed program; false when it holds other bytes. Nothing when
// the entry is not ours to trust (a link, a second hard link, another
// owner) or cannot be read.
std::optional<bool> holds_program(const std::filesystem::path& staged, std::string_view digest) {
  if (!core::harden_private_path(staged, core::PathKind::File, core::MissingPolicy::Allow)) {
    return std::nullopt;
  }
  auto file = core::open_no_follow(staged, O_RDONLY);
  if (!file) return std::nullopt;
  auto bytes = read_whole(*file);
  if (!bytes) return std::nullopt;
  return core::sha256_hex(*bytes) == digest;
}

}  // namespace

std::optional<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || !executable.is_absolute()) return std::nullopt;
  return executable;
}

board::Result<std::filesystem::path> helper_path(const std::filesystem::path& executable,
                                                 const std::filesystem::path& tickets_folder) {
  const std::string suffix = executable_suffix(executable);
  if (!executable.has_parent_path()) return kUnavailable;
  const std::filesystem::path installed = executable.parent_path() / (std::string(kToolName) + suffix);
  auto program = read_whole(core::UniqueFd(::open(installed.c_str(), O_RDONLY | O_CLOEXEC)));
  if (!program) return kUnavailable;
  const std::string digest = core::sha256_hex(*program);

  auto folder = staging_folder(tickets_folder);
  if (!folder) return kUnavailable;
  const std::string name = std::string(kToolName) + "-" + digest.substr(0, kDigestDigitsInName) + suffix;
  const std::filesystem::path staged = *folder / name;

  // A copy is written to a temporary name, flushed and renamed into place,
  // so the staged name never holds part of a program. A copy with other
  // bytes is our own file in our own private folder and is replaced the same
  // way; a link or a file that is not ours is left alone.
  struct stat existing {};
  const bool present = ::stat(staged.c_str(), &existing) == 0;
  const std::optional<bool> intact = present ? holds_program(staged, digest) : std::optional<bool>(false);
  if (!intact) return kUnavailable;
  // The program is no file of the board: its copy is bound by the program's
  // own limit, not by the board's.
  if (!*intact && !board::disk::write_file(*folder, *program, name, kLargestProgram)) return kUnavailable;

  const auto bits = permission_bits(installed);
  auto copy = core::open_no_follow(staged, O_RDONLY);
  if (!bits || !copy || ::fchmod(copy->get(), *bits) != 0) return kUnavailable;
  return staged;
}

std::optional<core::Json> client_configuration(const std::filesystem::path& tickets_folder,
                                               const core::Json& connection, const std::filesystem::path& staged) {
  const std::string folder = tickets_folder.string();
  const std::string command = staged.string();
  if (!core::is_valid_utf8(folder) || !core::is_valid_utf8(command)) return std::nullopt;

  core::Json server = core::Json::object();
  server["args"] = core::Json::array({"mcp", "--directory", folder, "--connection", connection});
  server["command"] = command;
  core::Json servers = core::Json::object();
  servers["velmora-tickets"] = std::move(server);
  core::Json configuration = core::Json::object();
  configuration["mcpServers"] = std::move(servers);
  return configuration;
}

}  // namespace vz::tasks::tickets
