#include "agents/usage/usage_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vz::agents::agent_usage {

std::optional<OpenUsageFile> open_usage_file(const std::filesystem::path& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return std::nullopt;
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0 || status.st_size < 0) return std::nullopt;
  return OpenUsageFile{std::move(fd), static_cast<std::uint64_t>(status.st_size)};
}

std::optional<std::size_t> read_some(const core::UniqueFd& file, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return std::nullopt;
  }
}

}  // namespace vz::agents::agent_usage
