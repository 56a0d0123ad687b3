/*
 * Pins the exact text of the hook commands and configuration documents, and checks the file
 * handling in a temporary folder. The command and document tests compare whole strings, so a
 * changed option, key order or space fails them. The last test runs its steps on one shared
 * folder, where later steps rely on the folder and files that earlier ones left behind.
 */
#include "agents/hooks/hook_commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "libs/core/crypto.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::agents {
namespace {

namespace fs = std::filesystem;
// A valid secret, since "a" is a lower-case hex digit, and long enough that finding it in a
// command cannot be chance.
const std::string kSecret(64, 'a');
const std::string kUrl = "http://127.0.0.1:4567/t/11111111-2222-4333-8444-555555555555";

// The header path need not exist, because the command builders only quote its name and do not open
// it.
HookTarget target(const std::string& url = kUrl, const std::string& secret = kSecret) {
  return HookTarget{url, secret, "/data/agent-terminal-hooks/x.hook-header"};
}

TEST(HookCommands, TargetsAreCheckedBeforeAnyCommandIsMade) {
  struct Case {
    const char* what;
    std::string url;
    std::string secret;
    bool valid;
  };
  // The refused rows vary either the URL or the secret and keep the other valid, so a failure
  // points at one rule. The 16-byte URL stops just short of the colon that the prefix requires.
  const Case cases[] = {
      {"loopback URL and secret", kUrl, kSecret, true},
      {"upper-case secret", kUrl, std::string(64, 'A'), false},
      {"63 digits", kUrl, std::string(63, 'a'), false},
      {"65 digits", kUrl, std::string(65, 'a'), false},
      {"localhost", "http://localhost:4567/t/x", kSecret, false},
      {"16 bytes only", "http://127.0.0.1", kSecret, false},
      {"a space in the URL", "http://127.0.0.1:1/t/ x", kSecret, false},
      {"a quote in the URL", "http://127.0.0.1:1/t/'x", kSecret, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(validate_hook_target(c.url, c.secret).has_value(), c.valid) << c.what;
    // hook_command has to agree with the validator on each row, which shows that it does not build
    // text for a refused target.
    EXPECT_EQ(hook_command(target(c.url, c.secret), HookCommandForm::Native).has_value(), c.valid) << c.what;
  }
}

TEST(HookCommands, CommandsNameTheHeaderFileAndNeverTheSecret) {
  const auto native = *hook_command(target(), HookCommandForm::Native);
  EXPECT_EQ(native,
            "curl --disable --noproxy 127.0.0.1 --silent --show-error --max-time 1 --request POST --data-binary @- "
            "--header Content-Type:application/json --header @'/data/agent-terminal-hooks/x.hook-header' " +
                kUrl + " >/dev/null 2>&1 || true");
  const auto wsl = *hook_command(target(), HookCommandForm::Wsl);
  EXPECT_TRUE(wsl.starts_with("curl.exe --disable"));
  EXPECT_TRUE(
      wsl.ends_with(">/dev/null 2>&1 || curl --disable --noproxy 127.0.0.1 --silent --show-error --max-time 1 "
                    "--request POST --data-binary @- --header Content-Type:application/json --header "
                    "@'/data/agent-terminal-hooks/x.hook-header' " +
                    kUrl + " >/dev/null 2>&1 || true"));
  // The secret is part of the target passed in, so this would catch it being copied into the text
  // in place of the header file's path.
  for (const auto& command : {native, wsl, *status_line_command(target(), "echo 'x'", HookCommandForm::Native)}) {
    EXPECT_EQ(command.find(kSecret), std::string::npos);
  }
}

TEST(HookCommands, StatusLineChainsTheUsersOwnCommand) {
  const std::string base =
      "curl --disable --noproxy 127.0.0.1 --silent --max-time 2 --request POST --data-binary @- --header "
      "Content-Type:application/json --header @'/data/agent-terminal-hooks/x.hook-header' " +
      kUrl;
  EXPECT_EQ(*status_line_command(target(), std::nullopt, HookCommandForm::Native), base);
  // The outer white space is trimmed first, then each of the two inner quotes becomes the four
  // characters '\''.
  EXPECT_EQ(*status_line_command(target(), "  echo 'x'\n", HookCommandForm::Native),
            base + R"( | sh -c 'echo '\''x'\''')");
  // substr(5) drops "curl ", so the same arguments can follow "curl.exe ".
  EXPECT_EQ(*status_line_command(target(), "my-line", HookCommandForm::Wsl),
            "{ curl.exe " + base.substr(5) + " 2>/dev/null || " + base + "; } | sh -c 'my-line'");
  // The limit is inclusive: 8,192 bytes pass and 8,193 do not.
  EXPECT_TRUE(status_line_command(target(), std::string(8192, 'x'), HookCommandForm::Native).has_value());
  EXPECT_FALSE(status_line_command(target(), std::string(8193, 'x'), HookCommandForm::Native).has_value());
  EXPECT_FALSE(status_line_command(target(), " \t\n", HookCommandForm::Native).has_value());
  // The explicit length of 3 keeps the NUL in the string; without it the constructor would stop
  // after "a".
  EXPECT_FALSE(status_line_command(target(), std::string("a\0b", 3), HookCommandForm::Native).has_value());
}

TEST(HookCommands, ClaudeSettingsDocumentHoldsTheEightHooksAndTheStatusLine) {
  const std::string h = "H";
  // The expected group for one event, with keys in byte order. Only PermissionRequest has a
  // timeout of 1.
  const auto group = [](int timeout) {
    return R"([{"hooks":[{"command":"H","timeout":)" + std::to_string(timeout) + R"(,"type":"command"}]}])";
  };
  EXPECT_EQ(claude_settings_document(h, std::nullopt),
            R"({"hooks":{"Notification":)" + group(2) + R"(,"PermissionRequest":)" + group(1) + R"(,"PostToolBatch":)" +
                group(2) + R"(,"PreToolUse":)" + group(2) + R"(,"SessionStart":)" + group(2) + R"(,"Stop":)" +
                group(2) + R"(,"StopFailure":)" + group(2) + R"(,"UserPromptSubmit":)" + group(2) + "}}");
  // "statusLine" sorts after "hooks", so it closes the document, and its own keys come out sorted
  // although they were set in another order.
  const auto with_line = claude_settings_document(h, json_status_line("C", 3));
  EXPECT_TRUE(with_line.ends_with(R"(,"statusLine":{"command":"C","padding":3,"type":"command"}})"));
}

TEST(HookCommands, CodexTrustHashesCoverExactlyTheCommand) {
  const auto flags = codex_flags("curl x");
  ASSERT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags[0], "-c");
  const std::string a = R"([{hooks=[{type="command",command="curl x",timeout=2,async=true}]}])";
  const std::string b = R"([{hooks=[{type="command",command="curl x",timeout=2}]}])";
  const std::string c = R"([{hooks=[{type="command",command="curl x",timeout=1}]}])";
  // The digest is computed from literal JSON, which fixes the key order, the spacing and the async
  // member of the hashed text, not just the hash function.
  const std::string digest = core::sha256_hex(std::string(
      R"({"event_name":"session_start","hooks":[{"async":true,"command":"curl x","timeout":2,"type":"command"}]})"));
  EXPECT_TRUE(flags[1].starts_with(
      "hooks={SessionStart=" + a + ",UserPromptSubmit=" + b + ",Stop=" + b + ",PermissionRequest=" + c + ",state={" +
      R"("/<session-flags>/config.toml:session_start:0:0"={trusted_hash="sha256:)" + digest + "\"},"));
  // The offset found in one result is valid in the other because both commands are six bytes long.
  // A different command must change the state part, which holds the hashes.
  EXPECT_NE(codex_flags("curl y")[1].substr(flags[1].find("state=")), flags[1].substr(flags[1].find("state=")));
}

TEST(HookCommands, SettingsFilesAreReplacedWholeAndOnlyInAPrivateFolder) {
  testing::TempDir dir;
  // The folder does not exist yet, so the first write has to create it.
  const fs::path folder = dir / "agent-terminal-hooks";
  const auto session = core::Uuid::v4();
  auto first = write_claude_settings(folder, session, "one", std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->second, (std::vector<std::string>{"--settings", first->first.native()}));
  // The same session gives the same file name, so this write must replace the first file.
  auto second = write_claude_settings(folder, session, "two", std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_NE(testing::read_file(second->first).find("two"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  const auto blocked = core::Uuid::v4();
  // A directory in the target's place is refused, and the loop below finds no temporary left over
  // from the writes so far.
  fs::create_directory(folder / (blocked.to_string() + ".json"));
  EXPECT_FALSE(write_claude_settings(folder, blocked, "x", std::nullopt));
  for (const auto& entry : fs::directory_iterator(folder)) EXPECT_FALSE(entry.path().extension() == ".tmp");

  fs::create_directory(dir / "elsewhere");
  // The link leads to a real directory and is still refused, because the folder itself may not be
  // a link.
  fs::create_directory_symlink(dir / "elsewhere", dir / "linked");
  EXPECT_FALSE(write_claude_settings(dir / "linked", session, "x", std::nullopt));

  // This works only because the earlier calls have already created the folder.
  auto header = write_hook_header(folder, session, kSecret);
  ASSERT_TRUE(header);
  EXPECT_EQ(testing::read_file(*header), "X-Velmora-Hook: " + kSecret + "\n");
  ASSERT_EQ(::stat(header->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vz::agents
