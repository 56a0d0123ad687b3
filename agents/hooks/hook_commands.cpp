/*
 * Builds the shell text that posts an agent's hook JSON to a loopback listener through curl, wraps
 * that text in the Claude Code or Codex configuration, and writes the files both rely on. Command
 * text is made first, from a checked target, and then handed as a plain string to the functions
 * that embed it. Bad input comes back as InvalidRequest and a failed system call as
 * OperationFailed. The hooks folder has to be prepared before the header file is written into it,
 * because write_hook_header does not create it.
 */
#include "agents/hooks/hook_commands.hpp"

#include <algorithm>
#include <array>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "libs/core/crypto.hpp"
#include "libs/core/files/files.hpp"
#include "libs/core/files/private_path.hpp"
#include "libs/core/files/unique_fd.hpp"
#include "libs/core/text/unicode.hpp"
#include "libs/core/try.hpp"

namespace vz::agents {
namespace {

// Text in single quotes for sh, each ' written as '\''.
std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    // sh has no escape inside single quotes, so the quotes are closed, an escaped quote is added
    // and they are opened again: it's becomes 'it'\''s'.
    if (c == '\'') {
      quoted += R"('\'')";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

namespace fs = std::filesystem;
using core::PlatformError;

// curl honours --disable, which skips the user's curlrc, only as its first argument, so this text
// has to stay in front. --noproxy keeps proxy settings in the environment from diverting the
// loopback request.
constexpr std::string_view kCurlOptions = "--disable --noproxy 127.0.0.1";
// The leading space separates this from kCurlOptions, to which it is appended directly.
// --data-binary sends standard input unchanged, where --data would strip line breaks.
constexpr std::string_view kHookPost =
    " --silent --show-error --max-time 1 --request POST --data-binary @- --header Content-Type:application/json";
constexpr std::string_view kStatusPost =
    " --silent --max-time 2 --request POST --data-binary @- --header Content-Type:application/json";

struct HookEvent {
  std::string_view name;
  int timeout;
};
constexpr std::array<HookEvent, 8> kClaudeEvents = {{
    {"SessionStart", 2},
    {"UserPromptSubmit", 2},
    {"PermissionRequest", 1},
    {"PreToolUse", 2},
    {"PostToolBatch", 2},
    {"Notification", 2},
    {"Stop", 2},
    {"StopFailure", 2},
}};

std::unexpected<PlatformError> invalid() { return std::unexpected(PlatformError::InvalidRequest); }
std::unexpected<PlatformError> failed() { return std::unexpected(PlatformError::OperationFailed); }

// curl's arguments after the program name.
std::string curl_arguments(const HookTarget& target, std::string_view post) {
  // The URL goes in unquoted, which works only because validate_hook_target has limited its
  // characters; both callers validate first. The "@" stands outside the quotes and sh joins the
  // two: @'/a b' reaches curl as @/a b.
  std::string text(kCurlOptions);
  text += post;
  text += " --header @";
  text += shell_quote(target.header_file.native());
  text += ' ';
  text += target.url;
  return text;
}

// True for empty text as well, so the caller checks the length separately.
bool hex_lower(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Gives {"hooks":[{...}]} with a single command. The outermost braces are the array's element list
// and the next pair is the object, so removing a level changes the shape.
nlohmann::json command_hook(std::string_view command, int timeout) {
  return nlohmann::json{
      {"hooks", nlohmann::json::array({{{"type", "command"}, {"command", command}, {"timeout", timeout}}})}};
}

// The text as a quoted JSON string. codex_flags also uses it for strings in its TOML override,
// where the same escapes for quotes and backslashes hold.
std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

std::expected<void, PlatformError> validate_hook_target(std::string_view url, std::string_view secret) {
  // The allowed set has no white space, quotes or shell operators, and no "@", which could
  // otherwise turn the loopback address into user info in front of another host.
  const bool url_ok = url.size() > 16 && url.starts_with("http://127.0.0.1:") && std::ranges::all_of(url, [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '.' || c == '/' || c == ':';
                      });
  if (!url_ok || secret.size() != 64 || !hex_lower(secret)) return invalid();
  return {};
}

std::expected<std::string, PlatformError> hook_command(const HookTarget& target, HookCommandForm form) {
  VZ_TRY(validate_hook_target(target.url, target.secret));
  const std::string arguments = curl_arguments(target, kHookPost);
  if (form == HookCommandForm::Wsl) {
    // The second curl runs only when curl.exe exits with an error, for example because it is not
    // found. A redirection covers just its own command, so it is repeated, and the final true
    // makes the exit status 0.
    return "curl.exe " + arguments + " >/dev/null 2>&1 || curl " + arguments + " >/dev/null 2>&1 || true";
  }
  return "curl " + arguments + " >/dev/null 2>&1 || true";
}

std::expected<std::string, PlatformError> status_line_command(const HookTarget& target,
                                                              const std::optional<std::string>& previous,
                                                              HookCommandForm form) {
  VZ_TRY(validate_hook_target(target.url, target.secret));
  const std::string arguments = curl_arguments(target, kStatusPost);
  // Standard output is kept here, unlike in hook_command, because the listener's answer is the
  // status line itself or the input of the user's command.
  const std::string base = form == HookCommandForm::Wsl ? "curl.exe " + arguments + " 2>/dev/null || curl " + arguments
                                                        : "curl " + arguments;
  if (!previous) return base;
  // Trimming comes before the checks, so surrounding white space does not count toward the size
  // limit and a blank command ends up empty.
  const std::string_view user = core::trim_white_space(*previous);
  if (user.empty() || user.size() > kMaxUserStatusLineBytes || user.find('\0') != std::string_view::npos) {
    return invalid();
  }
  // A pipe binds tighter than ||, so without the braces only the second curl's answer would reach
  // the user's command.
  if (form == HookCommandForm::Wsl) return "{ " + base + "; } | sh -c " + shell_quote(user);
  return base + " | sh -c " + shell_quote(user);
}

core::Json json_status_line(std::string_view command, std::optional<std::uint16_t> padding) {
  core::Json line = core::Json::object();
  line["type"] = "command";
  line["command"] = std::string(command);
  if (padding) line["padding"] = *padding;
  return line;
}

std::string claude_settings_document(std::string_view hook_command, const std::optional<core::Json>& status_line) {
  // nlohmann::json keeps object keys in byte order at every level.
  nlohmann::json hooks = nlohmann::json::object();
  for (const HookEvent& event : kClaudeEvents) {
    hooks[std::string(event.name)] = nlohmann::json::array({command_hook(hook_command, event.timeout)});
  }
  nlohmann::json document{{"hooks", std::move(hooks)}};
  // The round trip through text turns the status line into an nlohmann::json, so its keys are
  // sorted like the rest.
  if (status_line) document["statusLine"] = nlohmann::json::parse(status_line->dump());
  return document.dump();
}

std::vector<std::string> codex_flags(std::string_view hook_command) {
  const std::string quoted = json_text(hook_command);
  const std::string group = "[{hooks=[{type=\"command\",command=" + quoted;
  // The timeouts and the async flag written here must match the table below, since the hashes
  // cover them. A change on one side alone leaves a hash that no longer describes its hook.
  const std::string a = group + ",timeout=2,async=true}]}]";
  const std::string b = group + ",timeout=2}]}]";
  const std::string c = group + ",timeout=1}]}]";
  struct Trusted {
    std::string_view event;
    int timeout;
    bool async;
  };
  constexpr std::array<Trusted, 4> trusted = {{
      {"session_start", 2, true},
      {"user_prompt_submit", 2, false},
      {"stop", 2, false},
      {"permission_request", 1, false},
  }};
  std::string state;
  for (const Trusted& entry : trusted) {
    // The hash is taken over compact JSON with sorted keys. async is written here even when false,
    // although the override text then leaves it out.
    const nlohmann::json hashed{
        {"event_name", entry.event},
        {"hooks",
         nlohmann::json::array(
             {{{"async", entry.async}, {"command", hook_command}, {"timeout", entry.timeout}, {"type", "command"}}})},
    };
    if (!state.empty()) state += ',';
    state += json_text("/<session-flags>/config.toml:" + std::string(entry.event) + ":0:0");
    state += "={trusted_hash=\"sha256:" + core::sha256_hex(hashed.dump()) + "\"}";
  }
  return {"-c", "hooks={SessionStart=" + a + ",UserPromptSubmit=" + b + ",Stop=" + b + ",PermissionRequest=" + c +
                    ",state={" + state + "}}"};
}

std::expected<fs::path, PlatformError> prepare_hooks_folder(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return failed();
  // The folder itself may not be a link (its parents may: homes often are).
  struct stat info {};
  // This has to come before fs::canonical, which would resolve a link and hide it.
  if (::lstat(folder.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return failed();
  const fs::path canonical = fs::canonical(folder, error);
  if (error || !fs::is_directory(canonical, error)) return failed();
  // Hardening precedes any file being written, and callers continue with the resolved path that is
  // returned.
  VZ_TRY(core::harden_private_path(canonical, core::PathKind::Directory, core::MissingPolicy::Refuse));
  return canonical;
}

std::expected<fs::path, PlatformError> write_hook_header(const fs::path& folder, core::Uuid session,
                                                         std::string_view secret) {
  const fs::path target = folder / (session.to_string() + ".hook-header");
  const std::string contents = std::string(kHookHeader) + ": " + std::string(secret) + "\n";
  if (!core::atomic_write(target, contents, core::FileMode::Private)) return failed();
  return target;
}

std::expected<std::pair<fs::path, std::vector<std::string>>, PlatformError> write_claude_settings(
    const fs::path& folder, core::Uuid session, std::string_view hook_command,
    const std::optional<core::Json>& status_line) {
  auto canonical = VZ_TRY(prepare_hooks_folder(folder));
  const fs::path target = canonical / (session.to_string() + ".json");
  struct stat info {};
  // A missing target is fine and a regular file will be replaced; anything else, such as a
  // directory or a link, is refused before a temporary file exists.
  if (::lstat(target.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return failed();
  } else if (errno != ENOENT) {
    return failed();
  }
  std::string random = core::Uuid::v4().to_string();
  std::erase(random, '-');
  // The temporary sits in the target's own folder, so the rename stays within one file system and
  // swaps the file in one step.
  const fs::path temporary = canonical / ("." + session.to_string() + "." + random + ".tmp");
  const std::string document = claude_settings_document(hook_command, status_line);
  core::UniqueFd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file) return failed();
  bool written = core::write_all(file.get(), document);
  // Only an interrupted fsync is tried again. The flush comes before the rename so that the final
  // name does not point at unflushed contents.
  while (written && ::fsync(file.get()) != 0) {
    if (errno != EINTR) written = false;
  }
  file.reset();
  // After a failed write the rename is not attempted; either failure removes the temporary and
  // leaves an earlier settings file as it was.
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return failed();
  }
  return std::pair{target, std::vector<std::string>{"--settings", target.native()}};
}

std::expected<std::string, PlatformError> launch_secret() {
  // 32 bytes give the 64 digits that validate_hook_target demands.
  auto secret = core::random_hex(32);
  if (!secret) return failed();
  return *secret;
}

}  // namespace vz::agents
