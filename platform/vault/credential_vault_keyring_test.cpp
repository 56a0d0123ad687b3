// The credential vault against a real gnome-keyring-daemon on a bus of the
// test's own, cross-checked with libsecret's secret-tool.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/vault/credential_vault_test_support.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/secret_store_fixture.hpp"

namespace vz::platform {
namespace {

using vz::testing::error_of;

// Spelled out here, not built from the vault's kApplicationIdentifier, so that a changed schema on
// the vault's side makes the lookups fail.
constexpr std::string_view kSchema = "com.velmora.zenth.Credential";

// The status is what pclose returned, 0 for a command that succeeded; it stays -1 when the pipe
// could not be opened.
struct CommandOutput {
  int status = -1;
  std::string out;
};

// Gives each test a keyring of its own and a vault connected to it. The vault is examined from two
// sides: through its own operations, and through secret-tool, which knows nothing of the vault's
// code.
class KeyringVault : public VaultFixture {
 protected:
  void SetUp() override { start_keyring({}); }

  // A non-empty answer is the reason the keyring could not start. As this runs within SetUp,
  // skipping here also keeps the test body from running, so no test meets a null vault_. The
  // folder ends in the application identifier, which gives the vault the short namespace without a
  // hash.
  void start_keyring(vz::testing::KeyringOptions options) {
    const std::string why = keyring_.start(dir_.path() / "keyring", options);
    if (!why.empty()) GTEST_SKIP() << why;
    vault_ = open_vault(dir_.path() / "data" / "com.velmora.zenth", keyring_.address());
  }

  // Runs a shell command line in the keyring's environment.
  CommandOutput shell(const std::string& command) const {
    std::string line;
    for (const std::string& variable : keyring_.environment()) line += "'" + variable + "' ";
    // The variables are exported first so that both sides of a pipe get them, as in plant(). The
    // redirection belongs to the last command of the line, whose error messages thus end up in the
    // output.
    line = "export " + line + "; " + command + " 2>&1";
    CommandOutput result;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    // Reads until the output ends and only then calls pclose, which waits for the command.
    // Appending by length keeps NUL bytes.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.out.append(buffer, n);
    result.status = ::pclose(pipe);
    return result;
  }

  // secret-tool's arguments for the item as the vault names it, in the
  // vault's own namespace.
  std::string attributes(CredentialItem item, const NativeCredentialVault& vault) const {
    // The same three pairs that State::attributes builds, written as name and value in turn. With
    // one left out, a search would also match items of other keys or namespaces.
    return "application '" + vault.name_space() + "' xdg:schema " + std::string(kSchema) + " credential-key " +
           std::string(item_name(item));
  }

  // An item that another program wrote under the vault's attributes (plus
  // `extra`, which makes it a separate item); `printf_bytes` is printf text.
  void plant(CredentialItem item, const std::string& extra, const std::string& printf_bytes) const {
    // The status is that of secret-tool, the last command in the pipe. A failed assertion returns
    // from plant() only, so the calling test records it and goes on.
    ASSERT_EQ(shell("printf '" + printf_bytes + "' | secret-tool store --label=planted " + attributes(item, *vault_) +
                    " " + extra)
                  .status,
              0);
  }

  // How many items carry the vault's attributes for `item`.
  std::size_t count(CredentialItem item) const {
    // Each item found is printed with one label line, so counting those lines counts items,
    // including copies that the vault refuses to read. No output counts as 0.
    const std::string listed = shell("secret-tool search --all " + attributes(item, *vault_)).out;
    std::size_t items = 0;
    for (std::size_t at = listed.find("label = "); at != std::string::npos; at = listed.find("label = ", at + 1)) {
      ++items;
    }
    return items;
  }

  vz::testing::TestKeyring keyring_;
  std::shared_ptr<NativeCredentialVault> vault_;
};

TEST_F(KeyringVault, StoresRetrievesAndRemovesTheFiveItems) {
  // All five are stored before the first is read, so two items sharing a key would show up as a
  // wrong secret in the next loop.
  for (CredentialItem item : kItems) {
    const std::string secret = "secret of " + std::string(item_name(item)) + " \xc3\xa9";
    ASSERT_TRUE(store(*vault_, item, secret)) << item_name(item);
  }
  for (CredentialItem item : kItems) {
    const std::string secret = "secret of " + std::string(item_name(item)) + " \xc3\xa9";
    EXPECT_EQ(text_of(run(vault_->retrieve(item))), secret);
    // Another Secret Service client finds it under the same attributes.
    EXPECT_EQ(shell("secret-tool lookup " + attributes(item, *vault_)).out, secret);
  }

  // Exactly the three attributes and the item's label.
  const std::string listed = shell("secret-tool search --all " + attributes(CredentialItem::RemoteState, *vault_)).out;
  EXPECT_NE(listed.find("label = Velmora Remote\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("schema = com.velmora.zenth.Credential\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.application = " + vault_->name_space() + "\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("attribute.credential-key = remote-state-v1\n"), std::string::npos) << listed;
  // Of the three attributes, xdg:schema appears as the schema line checked above, which leaves two
  // lines with the attribute prefix: application and credential-key.
  std::size_t attribute_lines = 0;
  for (std::size_t at = listed.find("attribute."); at != std::string::npos; at = listed.find("attribute.", at + 1)) {
    ++attribute_lines;
  }
  EXPECT_EQ(attribute_lines, 2u) << listed;

  for (CredentialItem item : kItems) {
    ASSERT_TRUE(run(vault_->remove(item))) << item_name(item);
    EXPECT_EQ(text_of(run(vault_->retrieve(item))), "<none>");
    EXPECT_EQ(count(item), 0u);
  }
  // Removing what is not there succeeds.
  EXPECT_TRUE(run(vault_->remove(CredentialItem::AuthSession)));
}

// The vault's store() does not look for an earlier item. It relies on create_item to replace the
// one with equal attributes; a second item would make retrieve() fail, as it accepts one match at
// most.
TEST_F(KeyringVault, ASecondStoreReplacesTheFirst) {
  ASSERT_TRUE(store(*vault_, CredentialItem::AuthSession, "first"));
  ASSERT_TRUE(store(*vault_, CredentialItem::AuthSession, "second"));
  EXPECT_EQ(count(CredentialItem::AuthSession), 1u);
  EXPECT_EQ(text_of(run(vault_->retrieve(CredentialItem::AuthSession))), "second");
}

TEST_F(KeyringVault, SecretsOutsideTheLimitsAreRefusedWithoutAnItem) {
  struct Case {
    std::string secret;
    bool accepted;
  };
  // The limit is 65,536 bytes, so 65,537 is one too many, and the bytes ff and fe never occur in
  // UTF-8. The accepted case has to stay last: all cases share one key, and the refused ones
  // expect to find no item under it.
  const Case cases[] = {
      {"", false},
      {std::string(65'537, 'a'), false},
      {"\xff\xfe not text", false},
      {std::string(65'536, 'b'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret.size());
    auto stored = store(*vault_, CredentialItem::PluginConnections, c.secret);
    if (!c.accepted) {
      EXPECT_EQ(error_of(stored), PlatformError::InvalidRequest);
      EXPECT_EQ(count(CredentialItem::PluginConnections), 0u);
      continue;
    }
    ASSERT_TRUE(stored);
    EXPECT_EQ(text_of(run(vault_->retrieve(CredentialItem::PluginConnections))), c.secret);
  }
}

TEST_F(KeyringVault, AVaultOnAnotherFolderSeesNoneOfTheItems) {
  // This folder's name is not the application identifier, so its namespace carries the hash of its
  // path and the application attribute differs.
  auto other = open_vault(dir_.path() / "elsewhere", keyring_.address());
  ASSERT_NE(other->name_space(), vault_->name_space());
  ASSERT_TRUE(store(*vault_, CredentialItem::AuthSession, "mine"));
  EXPECT_EQ(text_of(run(other->retrieve(CredentialItem::AuthSession))), "<none>");
  // No match means nothing to delete, which counts as success. The read that follows shows that
  // the first vault's item was left alone.
  EXPECT_TRUE(run(other->remove(CredentialItem::AuthSession)));
  EXPECT_EQ(text_of(run(vault_->retrieve(CredentialItem::AuthSession))), "mine");
  // A third vault on the same folder shares the items.
  auto again = open_vault(dir_.path() / "data" / "com.velmora.zenth", keyring_.address());
  EXPECT_EQ(text_of(run(again->retrieve(CredentialItem::AuthSession))), "mine");
}

TEST_F(KeyringVault, ItemsOfOtherProgramsUnderTheSameAttributes) {
  // Not text: refused on reading.
  plant(CredentialItem::RemoteCheckpoint, "", "\\377\\376");
  EXPECT_EQ(error_of(run(vault_->retrieve(CredentialItem::RemoteCheckpoint))), PlatformError::OperationFailed);

  // Two copies: which one to read cannot be told, and removing takes both.
  plant(CredentialItem::AuthSession, "copy 1", "one");
  plant(CredentialItem::AuthSession, "copy 2", "two");
  ASSERT_EQ(count(CredentialItem::AuthSession), 2u);
  EXPECT_EQ(error_of(run(vault_->retrieve(CredentialItem::AuthSession))), PlatformError::OperationFailed);
  EXPECT_TRUE(run(vault_->remove(CredentialItem::AuthSession)));
  EXPECT_EQ(count(CredentialItem::AuthSession), 0u);

  // Five copies are more than the vault removes: all stay.
  for (int i = 0; i < 5; ++i) plant(CredentialItem::RemoteState, "copy " + std::to_string(i), "x");
  // The limit of 4 is compared with the number of matches before the first deletion, so 5 matches
  // fail with none deleted.
  EXPECT_EQ(error_of(run(vault_->remove(CredentialItem::RemoteState))), PlatformError::OperationFailed);
  EXPECT_EQ(count(CredentialItem::RemoteState), 5u);
}

TEST_F(KeyringVault, ALockedCollectionThatCannotBeUnlockedIsUnavailable) {
  ASSERT_TRUE(store(*vault_, CredentialItem::AuthSession, "kept"));
  // No prompter runs on the test's bus, so the store cannot ask the user.
  const char* login[] = {"/org/freedesktop/secrets/collection/login", nullptr};
  // Lock takes an array of object paths, which the format string reads from the null-terminated C
  // array.
  GVariant* locked = vz::testing::call_on_bus(keyring_.address(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                              "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", login),
                                              "(aoo)");
  ASSERT_NE(locked, nullptr);
  g_variant_unref(locked);
  // Retrieving and removing reach the locked collection through find(), storing through its own
  // unlock request, so both routes are covered.
  EXPECT_EQ(error_of(run(vault_->retrieve(CredentialItem::AuthSession))), PlatformError::Unavailable);
  EXPECT_EQ(error_of(store(*vault_, CredentialItem::AuthSession, "new")), PlatformError::Unavailable);
  EXPECT_EQ(error_of(run(vault_->remove(CredentialItem::AuthSession))), PlatformError::Unavailable);
}

// Starts the keyring without unlocking it, for the case where the vault finds no default
// collection and find() returns before any unlock or search.
class KeyringWithoutDefault : public KeyringVault {
 protected:
  void SetUp() override { start_keyring({.unlock = false}); }
};

TEST_F(KeyringWithoutDefault, ReadingAndRemovingCreateNoCollection) {
  // Prints the service's list of collections as text, so that the states before and after can be
  // compared as strings.
  auto collections = [&] {
    GVariant* reply = vz::testing::call_on_bus(
        keyring_.address(), "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Service", "Collections"), "(v)");
    if (reply == nullptr) return std::string("<no answer>");
    // The printed text and the reply both belong to the caller, so each is released once the text
    // has been copied.
    gchar* text = g_variant_print(reply, FALSE);
    std::string printed(text);
    g_free(text);
    g_variant_unref(reply);
    return printed;
  };
  const std::string before = collections();
  EXPECT_EQ(text_of(run(vault_->retrieve(CredentialItem::AuthSession))), "<none>");
  EXPECT_TRUE(run(vault_->remove(CredentialItem::AuthSession)));
  EXPECT_EQ(collections(), before);
}

}  // namespace
}  // namespace vz::platform
