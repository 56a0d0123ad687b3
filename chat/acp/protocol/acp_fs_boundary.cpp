/*
 * Turns a path named by an agent into an absolute one, judges it, and opens, reads or writes the
 * file beneath an allowed folder. Control normally runs from resolve_for_reading, through resolve
 * and contains, to read_text or write_confined. These two don't rely on the earlier verdict: they
 * check name and place again, then work from a descriptor of the place, because the tree may have
 * changed in between. Nothing is cached, so allowed places are canonicalized anew on each call.
 * slice_lines and agent_visible_directory stand apart and touch no boundary state.
 */
#include "chat/acp/protocol/acp_fs_boundary.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "domain/shell/file_link.hpp"
#include "libs/core/files/child_visible_path.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::chat::acp {
namespace {

namespace fs = std::filesystem;

// filename() is empty for "dir/" and for "/", while iterating an absolute path yields "/" itself,
// so both forms have to be turned away here.
bool is_normal_name(const fs::path& component) {
  const std::string& text = component.native();
  return !text.empty() && text != "." && text != ".." && text != "/";
}

// The answer of core::is_valid_utf8, with runs of ASCII (most of any source
// file) passed over 32 or eight bytes at a time instead of byte by byte; an
// ASCII byte always stands alone, so what follows a run starts a character.
bool is_well_formed_text(std::string_view text) {
  // The top bit of each of the eight bytes; all clear means eight ASCII bytes, whatever the byte
  // order.
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::uint64_t words[4];
    // A tail too short for one stride falls to the next smaller: 43 ASCII bytes go as 32, then 8,
    // then three single steps.
    if (offset + sizeof words <= text.size()) {
      // Copied rather than cast, since after a multi-byte character the offset may have any
      // alignment.
      std::memcpy(words, text.data() + offset, sizeof words);
      if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) == 0) {
        offset += sizeof words;
        continue;
      }
    }
    std::uint64_t word = 0;
    if (offset + sizeof word <= text.size()) {
      std::memcpy(&word, text.data() + offset, sizeof word);
      if ((word & kHighBits) == 0) {
        offset += sizeof word;
        continue;
      }
    }
    // Reached with a non-ASCII byte in the next eight or fewer than eight bytes left. One
    // character is decoded, then the wide strides are tried again from the new offset.
    const core::Utf8Step step = core::decode_utf8(text, offset);
    if (!step.well_formed) return false;
    offset += step.length;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length test must come first: std::equal is given no end for b and would read past a shorter
// one.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The root and the components of an absolute path, "." dropped and ".."
// taken back (at "/" it stays).
fs::path normalized_absolute(const fs::path& candidate) {
  // Purely textual, so "link/.." means the folder holding the link, not the parent of its target.
  // "/a/../../b" gives "/b": the first ".." removes "a", the second finds only the root.
  fs::path out("/");
  for (const auto& component : candidate.relative_path()) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") {
      if (out != "/") out = out.parent_path();
      continue;
    }
    out /= component;
  }
  return out;
}

// Keeps the leading "/" and any ".."; dropping empty components makes "/work/app/" and "/work/app"
// compare equal.
std::vector<std::string> components_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& component : path) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// A place counts as within itself. The size test guards the three-iterator std::equal from running
// off the end of inner. ".." is compared as an ordinary name, so both paths should be normalized
// beforehand.
bool is_within(const fs::path& path, const fs::path& place) {
  const std::vector<std::string> inner = components_of(path);
  const std::vector<std::string> outer = components_of(place);
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// The place's canonical form, or the place as given when it has none.
fs::path canonical_place(const fs::path& place) {
  // resolve returns canonical paths, so a place spelled through a link would match nothing unless
  // it is canonicalized too.
  std::error_code error;
  fs::path canonical = fs::canonical(place, error);
  return error ? place : canonical;
}

// The allowed place `resolved` lies in, as (place, path below it).
std::optional<std::pair<fs::path, fs::path>> place_of(const std::vector<fs::path>& allowed, const fs::path& resolved) {
  // The first match in list order wins. For place /work/app, /work/app/src/main.rs gives
  // "src/main.rs", and the place itself gives ".".
  for (const auto& place : allowed) {
    const fs::path canonical = canonical_place(place);
    if (is_within(resolved, canonical)) return std::pair{canonical, resolved.lexically_relative(canonical)};
  }
  return std::nullopt;
}

// Call it before anything else can change errno. In a return statement it runs before the local
// descriptors are closed, so their closing can't disturb the value.
std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// `relative` beneath the folder `directory`, never through a link and never
// above the folder. openat2 where the kernel has it; otherwise one component
// at a time with O_NOFOLLOW (the path is already free of "." and "..").
std::expected<core::UniqueFd, std::error_code> open_beneath(int directory, const fs::path& relative, int flags,
                                                            mode_t mode = 0) {
  // An empty path would fail with ENOENT; "." names the folder itself.
  const std::string text = relative.empty() ? std::string(".") : relative.string();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode without O_CREAT with EINVAL, where openat would ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  // An attempt to leave the folder fails with EXDEV and a link with ELOOP, the two codes is_escape
  // looks for.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, directory, text.c_str(), &how, sizeof how);
    if (fd >= 0) return core::UniqueFd(static_cast<int>(fd));
    // EAGAIN means the kernel could not rule out an escape because of a concurrent rename or
    // mount, so the lookup is simply repeated.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS && errno != EPERM) return std::unexpected(last_error());
    break;  // no openat2 here (or a filter refuses it): walk by hand
  }
  const std::vector<std::string> parts = components_of(relative);
  // A duplicate, because the walk closes each folder as it moves on and the caller's descriptor
  // must stay open.
  core::UniqueFd current(::fcntl(directory, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(last_error());
  // Stops before the last component, which needs the caller's flags: for "src/main.rs" only "src"
  // is entered here. Writing index + 1 avoids wrapping below zero when parts is empty.
  for (std::size_t index = 0; index + 1 < parts.size(); ++index) {
    if (parts[index] == "..") return std::unexpected(std::make_error_code(std::errc::permission_denied));
    core::UniqueFd next(::openat(current.get(), parts[index].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::unexpected(last_error());
    current = std::move(next);
  }
  if (parts.empty()) {
    core::UniqueFd self(::openat(current.get(), ".", flags | O_CLOEXEC, mode));
    if (!self) return std::unexpected(last_error());
    return self;
  }
  if (parts.back() == "..") return std::unexpected(std::make_error_code(std::errc::permission_denied));
  // O_NOFOLLOW guards only the final component, which is why the folders above were entered one by
  // one.
  core::UniqueFd file(::openat(current.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!file) return std::unexpected(last_error());
  return file;
}

std::expected<core::UniqueFd, std::error_code> open_place(const fs::path& place) {
  // An O_PATH handle serves as a starting point for the *at calls without needing read permission
  // on the folder.
  core::UniqueFd fd(::open(place.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(last_error());
  return fd;
}

// A link or a climb out of the place met on the way.
bool is_escape(int error) { return error == ELOOP || error == EXDEV; }

}  // namespace

std::string_view fs_refusal_text(FsRefusal refusal) {
  switch (refusal) {
    case FsRefusal::OutsideWorkspace:
      return "path is outside the workspace";
    case FsRefusal::EnvironmentFile:
      return "environment files are not readable";
    case FsRefusal::ReadOnly:
      return "the thread is read-only; writes are refused";
    case FsRefusal::Unresolvable:
      // Shares the final return, so a value outside the enumerators also gets a text.
      break;
  }
  return "path could not be resolved safely";
}

// Works on raw bytes, so a name that is not valid UTF-8 is still caught by its first four.
bool is_environment_file_name(const fs::path& path) {
  const fs::path name = path.filename();
  if (!is_normal_name(name)) return false;
  const std::string& text = name.native();
  return text.size() >= 4 && equals_ignoring_ascii_case(std::string_view(text).substr(0, 4), ".env");
}

// A template name also satisfies is_environment_file_name, so a true answer here does not make
// resolve_for_reading or read_text accept it.
bool FsBoundary::is_environment_template(const fs::path& path) {
  const fs::path name = path.filename();
  if (!is_normal_name(name) || !core::is_valid_utf8(name.native())) return false;
  const std::string& text = name.native();
  return equals_ignoring_ascii_case(text, ".env.sample") || equals_ignoring_ascii_case(text, ".env.example") ||
         equals_ignoring_ascii_case(text, ".env.template");
}

std::optional<fs::path> FsBoundary::resolve(const fs::path& root, const fs::path& path) {
  const fs::path candidate = path.native().starts_with('/') ? path : root / path;
  // Normalizing also drops a trailing slash, so every later filename() yields a real name.
  fs::path existing = normalized_absolute(candidate);
  std::vector<fs::path> missing;
  for (;;) {
    struct stat info {};
    // lstat, not stat: a dangling link counts as existing, and canonical then fails on it. With
    // stat it would pass for a missing name and be appended unresolved. For "loop/below" the climb
    // stops at "loop", which canonical rejects.
    if (::lstat(existing.c_str(), &info) == 0) break;
    const fs::path last = existing.filename();
    if (!is_normal_name(last) || !existing.has_parent_path() || existing.parent_path() == existing) break;
    missing.push_back(last);
    existing = existing.parent_path();
  }
  std::error_code error;
  fs::path resolved = fs::canonical(existing, error);
  if (error) return std::nullopt;
  // The names were collected deepest first. For new/deeper/file.txt with only the root present,
  // the list is file.txt, deeper, new, hence the reverse walk.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) resolved /= *it;
  return resolved;
}

bool FsBoundary::contains(const fs::path& resolved) const {
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const fs::path& place) { return is_within(resolved, canonical_place(place)); });
}

std::expected<fs::path, FsRefusal> FsBoundary::resolve_for_reading(const fs::path& path) const {
  if (is_environment_file_name(path)) return std::unexpected(FsRefusal::EnvironmentFile);
  std::optional<fs::path> resolved = resolve(root, path);
  if (!resolved) return std::unexpected(FsRefusal::Unresolvable);
  // Checked again because a link with a harmless name may lead to an environment file, and because
  // ".env/" has an empty filename until resolve strips the slash. Standing before contains, it
  // also decides the answer for such a file outside.
  if (is_environment_file_name(*resolved)) return std::unexpected(FsRefusal::EnvironmentFile);
  if (!contains(*resolved)) return std::unexpected(FsRefusal::OutsideWorkspace);
  return std::move(*resolved);
}

std::expected<std::string, FsReadFailure> FsBoundary::read_text(const fs::path& resolved) const {
  if (is_environment_file_name(resolved)) return std::unexpected(FsReadFailure::Refused);
  auto found = place_of(allowed, resolved);
  if (!found) return std::unexpected(FsReadFailure::Refused);
  // Both opens below start from this one descriptor, so renaming the place between them can't
  // redirect the second.
  auto place = open_place(found->first);
  if (!place) return std::unexpected(FsReadFailure::Unreadable);
  // First a handle that opens nothing, to judge the file before reading
  // it: opening a device or a pipe can itself have effects.
  auto probe = open_beneath(place->get(), found->second, O_PATH);
  if (!probe) {
    const int error = probe.error().value();
    if (error == ENOENT) return std::unexpected(FsReadFailure::NotFound);
    if (is_escape(error)) return std::unexpected(FsReadFailure::Refused);
    return std::unexpected(FsReadFailure::Unreadable);
  }
  struct stat probed {};
  if (::fstat(probe->get(), &probed) != 0 || !S_ISREG(probed.st_mode)) {
    return std::unexpected(FsReadFailure::Unreadable);
  }
  if (static_cast<std::uint64_t>(probed.st_size) > kAcpMaxFileBytes) return std::unexpected(FsReadFailure::TooLarge);
  // The name is looked up a second time and may now lead to another file, hence the repeated
  // fstat. O_NONBLOCK keeps a pipe put there meanwhile from blocking the open.
  auto file = open_beneath(place->get(), found->second, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) {
    const int error = file.error().value();
    if (error == ENOENT) return std::unexpected(FsReadFailure::NotFound);
    if (is_escape(error)) return std::unexpected(FsReadFailure::Refused);
    return std::unexpected(FsReadFailure::Unreadable);
  }
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return std::unexpected(FsReadFailure::Unreadable);
  std::string text;
  // Sized from the open file, so a file that keeps its size is read without
  // growing the buffer; the bound below still holds if it grows meanwhile.
  text.reserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(opened.st_size), kAcpMaxFileBytes)) +
      1);
  char block[65'536];
  for (;;) {
    const ssize_t got = ::read(file->get(), block, sizeof block);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FsReadFailure::Unreadable);
    }
    if (got == 0) break;
    text.append(block, static_cast<std::size_t>(got));
    // Exactly 8388608 bytes pass and one more fails; the buffer exceeds the limit by at most one
    // block before the read stops.
    if (text.size() > kAcpMaxFileBytes) return std::unexpected(FsReadFailure::TooLarge);
  }
  // Judged only once complete, because a character may straddle two blocks.
  if (!is_well_formed_text(text)) return std::unexpected(FsReadFailure::Unreadable);
  return text;
}

std::expected<void, std::error_code> FsBoundary::write_confined(const fs::path& resolved,
                                                                std::string_view content) const {
  const auto denied = [] { return std::unexpected(std::make_error_code(std::errc::permission_denied)); };
  const fs::path name = resolved.filename();
  if (!is_normal_name(name) || !resolved.has_parent_path()) return denied();
  if (is_environment_file_name(resolved)) return denied();
  auto found = place_of(allowed, resolved);
  if (!found) return denied();
  const fs::path below = found->second;
  // The path is the place itself, which has no file name below it to write.
  if (below.empty() || below == ".") return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  auto place = VZ_TRY(open_place(found->first));
  // The folders above the file, created where missing and entered one at
  // a time without following links.
  core::UniqueFd folder(::fcntl(place.get(), F_DUPFD_CLOEXEC, 0));
  if (!folder) return std::unexpected(last_error());
  // Empty for a file directly in the place, so nothing is created then. Folders made here remain
  // if a later step fails.
  for (const auto& component : below.parent_path()) {
    const std::string& text = component.native();
    if (text.empty() || text == ".") continue;
    if (text == "..") return denied();
    // EEXIST says only that something has this name, perhaps a file or a link; the open that
    // follows accepts nothing but a real folder.
    if (::mkdirat(folder.get(), text.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
    core::UniqueFd next(::openat(folder.get(), text.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next)
      return std::unexpected(errno == ELOOP || errno == ENOTDIR ? std::make_error_code(std::errc::permission_denied)
                                                                : last_error());
    folder = std::move(next);
  }
  // Not truncated before it is known to be a regular file; O_NONBLOCK keeps
  // a pipe from holding the open.
  auto file = open_beneath(folder.get(), name, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
  if (!file) {
    if (file.error().value() == ELOOP) return denied();
    return std::unexpected(file.error());
  }
  struct stat opened {};
  if (::fstat(file->get(), &opened) != 0) return std::unexpected(last_error());
  if (!S_ISREG(opened.st_mode)) return denied();
  // Old content is gone from here on, so a write that fails afterwards leaves the file empty or
  // partly written.
  if (::ftruncate(file->get(), 0) != 0) return std::unexpected(last_error());
  if (!core::write_all(file->get(), content)) return std::unexpected(last_error());
  return {};
}

fs::path agent_visible_directory(const fs::path& directory) {
  const fs::path visible(core::child_visible_path(directory.native()));
  // Same components mean nothing to verify, so the file system is not consulted.
  if (components_of(visible) == components_of(directory)) return visible;
  for (const auto& component : visible) {
    const std::string& text = component.native();
    if (!is_normal_name(component)) continue;
    if (!core::is_valid_utf8(text) || domain::is_reserved_device_name(text)) return directory;
  }
  std::error_code error;
  const fs::path canonical = fs::canonical(visible, error);
  // The other spelling is used only if it leads to this very directory. A directory that itself
  // runs through a link never equals a canonical path and is returned as given.
  if (error || components_of(canonical) != components_of(directory)) return directory;
  return visible;
}

std::string slice_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit) {
  if (!line && !limit) return std::string(text);
  // Views into text, copied only when joined. A final newline yields an empty last piece:
  // "a\nb\nc\n" has four.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      break;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  const std::uint64_t count = pieces.size();
  const std::uint64_t first = line && *line >= 1 ? *line - 1 : 0;
  if (first >= count) return {};
  std::uint64_t last = count;
  if (limit) {
    // Avoids wrap-around: with first 1 and the largest limit, the sum would become 0 and select
    // nothing; instead it saturates and is then cut to count.
    const std::uint64_t wanted = *limit > std::numeric_limits<std::uint64_t>::max() - first
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : first + *limit;
    last = std::min(wanted, count);
  }
  std::string out;
  for (std::uint64_t index = first; index < last; ++index) {
    if (index > first) out += '\n';
    out.append(pieces[static_cast<std::size_t>(index)]);
  }
  return out;
}

}  // namespace vz::chat::acp
