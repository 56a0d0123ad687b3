/*
 * Checks the text typed for file paths, from plain quoting to drops resolved on disk. Most cases
 * are table rows that pair an input with its exact text or error, and they reach
 * terminal_paths_insertion through a small helper. Only the last test touches the file system,
 * with a real file, a link to it and a name that doesn't exist. Since a full comparison includes
 * quotes and the trailing space, a change to either shows up at once.
 */
#include "terminals/attachments/path_insertion.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace vz::terminals {
namespace {

using Preference = domain::TerminalPreference;

domain::TerminalOwner workspace(Preference profile) {
  return {domain::TerminalOwner::Workspace{core::Uuid::v4(), std::move(profile)}};
}
// These owners live for the whole run, so the tables below can hold pointers to them.
const domain::TerminalOwner kDefault = workspace({Preference::Default{}});
const domain::TerminalOwner kPowerShell = workspace({Preference::PowerShell{}});
const domain::TerminalOwner kCommandPrompt = workspace({Preference::CommandPrompt{}});
const domain::TerminalOwner kWslProfile = workspace({Preference::Wsl{"Ubuntu"}});
const domain::TerminalOwner kAgent{domain::TerminalOwner::Agent{core::Uuid::v4(), core::Uuid::v4()}};

// Leaving out wsl means that the terminal has no recorded distribution, so the owner alone decides
// the quoting. The paths come by value so that a test can write them in braces.
std::expected<std::string, domain::CommandError> insert(const domain::TerminalOwner& owner,
                                                        std::vector<std::string> paths,
                                                        std::optional<std::string> wsl = std::nullopt) {
  return terminal_paths_insertion(owner, wsl, paths);
}

TEST(PathInsertion, EachShellGetsThePathQuotedItsOwnWay) {
  struct Case {
    const domain::TerminalOwner* owner;
    std::string path;
    std::expected<std::string, domain::CommandError> typed;
  };
  // PowerShell passes percent, exclamation mark and caret through, while the command prompt style
  // refuses the same characters. The relative "it's" is accepted because this function doesn't
  // check that paths are absolute; that belongs to the drop. The last row shows the byte FF
  // replaced by U+FFFD before quoting.
  const Case cases[] = {
      {&kDefault, "/home/u/My File.png", "'/home/u/My File.png' "},
      {&kDefault, "/tmp/it's", R"('/tmp/it'\''s' )"},
      {&kAgent, "/tmp/it's", R"('/tmp/it'\''s' )"},
      {&kPowerShell, "it's", "'it''s' "},
      {&kPowerShell, "a\u2018b\u201Bc%!^", "'a\u2018\u2018b\u201B\u201Bc%!^' "},
      {&kCommandPrompt, "/tmp/a b", "\"/tmp/a b\" "},
      {&kCommandPrompt, "/tmp/100%", std::unexpected(kDropInvalid)},
      {&kCommandPrompt, "/tmp/wow!", std::unexpected(kDropInvalid)},
      {&kCommandPrompt, "/tmp/a^b", std::unexpected(kDropInvalid)},
      {&kCommandPrompt, "/tmp/\"q\"", std::unexpected(kDropInvalid)},
      {&kCommandPrompt, "/tmp/\u201Cq", std::unexpected(kDropInvalid)},
      {&kDefault, "/tmp/line\u2028break", std::unexpected(kDropInvalid)},
      {&kDefault, "/tmp/para\u2029", std::unexpected(kDropInvalid)},
      {&kDefault, "/tmp/bad\xFF", "'/tmp/bad\uFFFD' "},
  };
  for (const Case& c : cases) EXPECT_EQ(insert(*c.owner, {c.path}), c.typed) << c.path;
}

TEST(PathInsertion, PathsAreJoinedBySingleSpacesWithOneAtTheEnd) {
  EXPECT_EQ(insert(kDefault, {"/a", "/b c"}), "'/a' '/b c' ");
  std::vector<std::string> twenty(20, "/x");
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "'/x' ";
  EXPECT_EQ(insert(kDefault, twenty), expected);
  EXPECT_EQ(insert(kDefault, {}), std::unexpected(kDropInvalid));
  // The path has 1,048,577 bytes; two quotes and a space bring the text to 1,048,580, past the
  // limit of 1,048,576.
  EXPECT_EQ(insert(kDefault, {"/" + std::string(kMaxInsertedTextBytes, 'a')}), std::unexpected(kDropInvalid));
}

TEST(PathInsertion, TerminalsInWslGetThePathInsideTheirDistribution) {
  struct Case {
    std::string path;
    std::optional<std::string> distribution;
    std::optional<std::string> inside;
  };
  // The first two rows differ from the recorded name only in case and still match. The Debian rows
  // fail, once for another distribution and once for none recorded. "1:/x" has the shape of a
  // drive path but no letter in front.
  const Case cases[] = {
      {R"(\\wsl$\ubuntu\home\u\a.png)", "Ubuntu", "/home/u/a.png"},
      {R"(\\wsl.localhost\Ubuntu\srv)", "ubuntu", "/srv"},
      {R"(\\wsl$\Debian\home\u\a.png)", "Ubuntu", std::nullopt},
      {R"(\\wsl$\Debian\home)", std::nullopt, std::nullopt},
      {R"(C:\Users\a.png)", "Ubuntu", "/mnt/c/Users/a.png"},
      {R"(d:/work/x)", std::nullopt, "/mnt/d/work/x"},
      {R"(C:\)", std::nullopt, "/mnt/c/"},
      {"/home/u/a.png", "Ubuntu", std::nullopt},
      {"1:/x", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(linux_path_for_wsl(c.path, c.distribution), c.inside) << c.path;

  // Conversion comes before quoting, so the apostrophe is escaped in the Linux path.
  EXPECT_EQ(insert(kDefault, {R"(C:\it's)"}, "Ubuntu"), R"('/mnt/c/it'\''s' )") << "a recorded distribution wins";
  EXPECT_EQ(insert(kWslProfile, {R"(C:\x)"}), "'/mnt/c/x' ");
  EXPECT_EQ(insert(kWslProfile, {R"(\\wsl$\Ubuntu\x)"}), std::unexpected(kDropNotInWsl))
      << "a WSL profile without a recorded distribution converts only drive paths";
  // A path that starts with a slash is neither a share nor a drive path, so it has no place in the
  // distribution.
  EXPECT_EQ(insert(kDefault, {"/home/u/a.png"}, "Ubuntu"), std::unexpected(kDropNotInWsl));
}

TEST(DroppedPaths, OnlyExistingAbsolutePathsWithoutControlCharactersAreTypedAsTheyResolve) {
  vz::testing::TempDir dir;
  const std::filesystem::path target = dir.write("real file.txt", "x");
  std::filesystem::create_symlink(target, dir / "link");
  // The expected text is resolved as well, because the temporary folder may itself lie behind a
  // link.
  const std::string resolved = std::filesystem::canonical(target).string();
  struct Case {
    std::string path;
    std::expected<std::string, domain::CommandError> checked;
  };
  // The file and the link to it give the same answer. U+0085 is a control character of two UTF-8
  // bytes, so a check of single ASCII bytes would miss it. The last path is 32,769 bytes long, one
  // over the limit.
  const Case cases[] = {
      {target.string(), resolved},
      {(dir / "link").string(), resolved},
      {"docs/a.txt", std::unexpected(kDropInvalid)},
      {(dir / "missing").string(), std::unexpected(kDropInvalid)},
      {target.string() + "\t", std::unexpected(kDropInvalid)},
      {(dir / "a\nb").string(), std::unexpected(kDropInvalid)},
      {(dir / "c1\u0085").string(), std::unexpected(kDropInvalid)},
      {"", std::unexpected(kDropInvalid)},
      {"/" + std::string(kMaxDroppedPathBytes, 'a'), std::unexpected(kDropInvalid)},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_dropped_path(c.path), c.checked) << c.path;

  // The good path comes first, so the refusal has to come from the second one.
  const std::vector<std::string> dropped = {(dir / "link").string(), (dir / "missing").string()};
  EXPECT_EQ(drop_paths_insertion(kDefault, std::nullopt, dropped), std::unexpected(kDropInvalid))
      << "one refused path refuses the whole drop";
  EXPECT_EQ(drop_paths_insertion(kDefault, "Ubuntu", dropped), std::unexpected(kDropInvalid))
      << "a missing path is reported as invalid even in WSL";
  const std::vector<std::string> one = {target.string()};
  // The file exists and passes the check, so this time it is the conversion that refuses it.
  EXPECT_EQ(drop_paths_insertion(kDefault, "Ubuntu", one), std::unexpected(kDropNotInWsl));
  // The typed text holds the canonical path, not the one that was dropped.
  EXPECT_EQ(drop_paths_insertion(kDefault, std::nullopt, one), "'" + resolved + "' ");
}

}  // namespace
}  // namespace vz::terminals
