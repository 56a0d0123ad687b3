/*
 * Runs the dictation documents against a real database file in a temporary directory, with rows
 * planted directly or written through the service functions. The tests go from how each stored
 * form reads, through the order of the input checks, to which writes may replace a row. Most of
 * them work on the single owner "user-1" and compare the whole stored row before and after.
 * Expected values are built from a few helpers, so a case differs from a valid document in one
 * respect.
 */
#include "persistence/voice/dictation_documents.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "libs/core/async/blocking_pool.hpp"
#include "libs/core/crypto.hpp"
#include "persistence/persistence_service.hpp"
#include "persistence/persistence_test_support.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/error_of.hpp"
#include "tests/support/temp_dir.hpp"

namespace vz::persistence::dictation {
namespace {

using domain::AppErrorKind;
using vz::testing::error_of;
using vz::testing::run_to_completion;

// A well-formed UUID that is not nil, as a device id has to be.
constexpr std::string_view kMicrophone = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

DeviceIdentity identity(std::uint8_t fill) {
  DeviceIdentity bytes{};
  bytes.fill(fill);
  return bytes;
}

// Device id and identity together, so it passes both pairings. Neither is set in the defaults, so
// a load that fell back to them would not compare equal.
StoredSettings with_device() {
  StoredSettings stored;
  stored.settings.mode = domain::DictationMode::Cloud;
  stored.settings.language = "de";
  stored.settings.cues_enabled = false;
  stored.settings.device_id = std::string(kMicrophone);
  stored.device_identity = identity(7);
  return stored;
}

// The key stays D, so the four modifiers alone decide whether the chord is usable.
StoredSettings with_chord(bool meta, bool control, bool alt, bool shift) {
  StoredSettings stored;
  domain::DictationShortcutChord chord;
  chord.meta = meta;
  chord.control = control;
  chord.alt = alt;
  chord.shift = shift;
  chord.key = domain::DictationShortcutKey::D;
  stored.settings.shortcut.value = domain::DictationShortcut::Custom{chord};
  return stored;
}

std::string settings_text(const StoredSettings& stored) { return core::write_json(domain::to_json(stored.settings)); }

class DictationDocuments : public ::testing::Test {
 protected:
  DictationDocuments() : service_(PersistenceService::open(dir_ / "velmora-zenth.sqlite3", pool_).value()) {}

  // Built from the prefix and the hash rather than by `owner_key`, so a change in how keys are
  // formed shows up here.
  std::string key() const { return std::string(kKeyPrefix) + core::sha256_hex(std::string_view("user-1")); }
  // Writes the row directly, past every check, which is how the unusable documents get in.
  void store(std::int64_t version, std::string_view text) {
    auto writer = service_.database().lock();
    persistence::testing::store_document(**writer, key(), version, text);
  }
  // The row as stored: version, time and text, or "none".
  std::string row() {
    auto reader = service_.database().lock();
    return persistence::testing::document_row(**reader, key());
  }
  LoadedSettings loaded() { return run_to_completion(load_native_dictation_settings(service_, "user-1")).value(); }
  DbResult<void> save(StoredSettings stored, std::string owner = "user-1") {
    return run_to_completion(save_dictation_settings(service_, std::move(owner), std::move(stored)));
  }
  DbResult<bool> save_if_absent(StoredSettings stored, std::string owner = "user-1") {
    return run_to_completion(save_dictation_settings_if_absent(service_, std::move(owner), std::move(stored)));
  }

  // The order matters: the service is opened with the directory and the pool, so both are declared
  // before it and destroyed after it.
  vz::testing::TempDir dir_;
  core::BlockingPool pool_{2};
  PersistenceService service_;
};

TEST_F(DictationDocuments, ReadsEachStoredFormOrTheDefaultsWithTheRecoveryFlag) {
  const StoredSettings device = with_device();
  // The same settings without the identity, which is all that a row of version 1 can hold.
  StoredSettings bare = device;
  bare.device_identity.reset();
  const std::string settings = settings_text(device);
  const std::string identity_json = core::write_json(core::Json(std::vector<int>(32, 7)));
  // `identity_member` brings its own leading comma; an empty one leaves the member out altogether.
  auto wrapped = [&](std::string identity_member) { return R"({"settings":)" + settings + identity_member + "}"; };
  std::vector<int> with_256(32, 7);
  // One element out of range among 32, so the count is right and only the byte limit can refuse
  // it.
  with_256[5] = 256;
  std::string exact = write_document(device);
  // Pads with spaces to exactly 2,048 bytes; one more space in the cases below crosses the cap.
  exact.resize(kMaxDocumentBytes, ' ');
  struct Case {
    std::string label;
    std::int64_t version;
    std::string text;
    std::optional<StoredSettings> expected;  // none: the defaults with the flag
  };
  const std::vector<Case> cases = {
      {"a bare settings object of row version 1", 1, settings, bare},
      {"the wrapped record", 2, write_document(device), device},
      {"an identity of null", 2, wrapped(R"(,"device_identity":null)"), bare},
      {"no identity member", 2, wrapped(""), bare},
      {"2,048 bytes with trailing white space", 2, exact, device},
      {"2,049 bytes", 2, exact + " ", std::nullopt},
      {"row version 3", 3, write_document(device), std::nullopt},
      {"a bare object under row version 2", 2, settings, std::nullopt},
      {"a wrapped record under row version 1", 1, write_document(device), std::nullopt},
      {"31 identity bytes", 2, wrapped(R"(,"device_identity":)" + core::write_json(core::Json(std::vector<int>(31, 7)))), std::nullopt},
      {"33 identity bytes", 2, wrapped(R"(,"device_identity":)" + core::write_json(core::Json(std::vector<int>(33, 7)))), std::nullopt},
      {"an identity byte of 256", 2, wrapped(R"(,"device_identity":)" + core::write_json(core::Json(with_256))), std::nullopt},
      {"an identity of zeros", 2, wrapped(R"(,"device_identity":)" + core::write_json(core::Json(std::vector<int>(32, 0)))), std::nullopt},
      {"an identity without a device", 2,
       R"({"settings":)" + settings_text(StoredSettings{}) + R"(,"device_identity":)" + identity_json + "}", std::nullopt},
      {"a nil device id", 1, settings_text([] {
         // Parses as a UUID, but the validity rule excludes the nil one.
         StoredSettings nil;
         nil.settings.device_id = "00000000-0000-0000-0000-000000000000";
         return nil;
       }()), std::nullopt},
      {"a device id that is no UUID", 1, settings_text([] {
         StoredSettings odd;
         odd.settings.device_id = "usb-mic";
         return odd;
       }()), std::nullopt},
      {"a chord of alt and shift", 1, settings_text(with_chord(false, false, true, true)), std::nullopt},
      {"a chord of meta alone", 1, settings_text(with_chord(true, false, false, false)), std::nullopt},
      {"a chord of control and shift", 1, settings_text(with_chord(false, true, false, true)),
       with_chord(false, true, false, true)},
      {"an unknown member", 2, wrapped(R"(,"device_identity":null,"extra":1)"), std::nullopt},
      {"a member given twice", 2, wrapped(R"(,"device_identity":null,"device_identity":null)"), std::nullopt},
      {"not JSON", 2, "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    store(c.version, c.text);
    const LoadedSettings read = loaded();
    EXPECT_EQ(read.needs_recovery, !c.expected.has_value());
    // An unusable document has to give the plain defaults, with nothing kept from the part that
    // could be read.
    EXPECT_EQ(read.stored, c.expected.value_or(StoredSettings{}));
  }
}

// A missing row and an unusable one return the same settings; the flag alone tells them apart.
TEST_F(DictationDocuments, WithoutADocumentTheDefaultsNeedNoRecovery) {
  EXPECT_EQ(loaded(), LoadedSettings{});
  EXPECT_EQ(loaded().stored.settings, domain::DictationSettings::defaults());
}

TEST_F(DictationDocuments, ChecksTheSettingsBeforeTheOwner) {
  // Alt and shift without meta or control, one of the chords the reading test shows to be
  // unusable.
  const StoredSettings bad = with_chord(false, false, true, true);
  StoredSettings identity_alone;
  identity_alone.device_identity = identity(1);
  StoredSettings device_alone = with_device();
  device_alone.device_identity.reset();
  StoredSettings zero_identity = with_device();
  zero_identity.device_identity = identity(0);
  struct Case {
    std::string label;
    StoredSettings stored;
    std::string owner;
    std::string update;     // what save_dictation_settings answers
    std::string if_absent;  // what save_dictation_settings_if_absent answers
  };
  const std::string settings = "Invalid dictation settings.";
  const std::string owner = "Invalid dictation owner.";
  // The first case is bad in both ways and shows that the settings are judged first. "a device
  // without an identity" is the one case where the two functions answer differently.
  const std::vector<Case> cases = {
      {"bad settings and an empty owner", bad, "", settings, settings},
      {"an empty owner", with_device(), "", owner, owner},
      {"an owner of 513 bytes", with_device(), std::string(513, 'o'), owner, owner},
      {"an owner of 512 bytes", with_device(), std::string(512, 'p'), "saved", "saved"},
      {"an identity without a device", identity_alone, "a", settings, settings},
      {"a device without an identity", device_alone, "b", "saved", settings},
      {"an identity of zeros", zero_identity, "c", settings, settings},
  };
  // "saved" stands for any result without an error, so for `save_if_absent` it does not tell true
  // from false.
  auto said = [](const auto& result) { return result ? std::string("saved") : std::string(result.error().sentence()); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(said(save(c.stored, c.owner)), c.update);
    // The carried-over document goes to an owner of the same length.
    std::string carried = c.owner;
    // Changing the first byte keeps the length, so the 512-byte limit is tested alike, but gives
    // another key, away from the row the update may just have written.
    if (!carried.empty()) carried[0] = 'X';
    EXPECT_EQ(said(save_if_absent(c.stored, carried)), c.if_absent);
  }
  EXPECT_EQ(error_of(run_to_completion(load_native_dictation_settings(service_, std::string(513, 'o')))).sentence(),
            owner);
}

TEST_F(DictationDocuments, AnUpdateReplacesAUsableDocumentAndNeverAnUnusableOne) {
  StoredSettings bare = with_device();
  bare.device_identity.reset();
  // Starts from a row of version 1, so the save also shows the step up to row version 2.
  store(1, settings_text(bare));
  ASSERT_TRUE(save(with_device()).has_value());
  EXPECT_EQ(row().substr(0, 2), "2 ");
  EXPECT_NE(row().find(R"(,"device_identity":[7,7,)"), std::string::npos);
  EXPECT_EQ(loaded().stored, with_device());
  EXPECT_FALSE(loaded().needs_recovery);

  // A device id alone is allowed on an update, and it drops the stored identity instead of keeping
  // the old one.
  ASSERT_TRUE(save(bare).has_value());
  EXPECT_NE(row().find(R"(,"device_identity":null})"), std::string::npos);

  // Unusable for three separate reasons: broken JSON, an unknown row version, and a length over
  // the cap, where the 2,049 spaces alone exceed it.
  for (const auto& [version, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {2, "{not json"}, {3, write_document(bare)}, {2, write_document(bare) + std::string(2'049, ' ')}}) {
    store(version, text);
    const std::string before = row();
    EXPECT_EQ(error_of(save(with_device())).kind(), AppErrorKind::UnsupportedSchema);
    EXPECT_EQ(row(), before);
    // `value_or(true)` makes an error fail as well: the answer has to be a successful false. An
    // unusable row blocks the insert just as a usable one does.
    EXPECT_FALSE(save_if_absent(with_device()).value_or(true));
    EXPECT_EQ(row(), before);
  }
}

TEST_F(DictationDocuments, ACarriedOverDocumentNeverReplacesOne) {
  // `value_or(false)` counts an error as a failure, so this needs a real insert.
  EXPECT_TRUE(save_if_absent(with_device()).value_or(false));
  const std::string first = row();
  EXPECT_EQ(first.substr(0, 2), "2 ");
  // Has neither device id nor identity, which the pairing for inserts allows, so the existing row
  // is the only reason for the false below.
  StoredSettings other;
  other.settings.language = "fr";
  EXPECT_FALSE(save_if_absent(other).value_or(true));
  // The row text includes its stored time, so even rewriting the same content at another time
  // would show.
  EXPECT_EQ(row(), first);
  EXPECT_EQ(loaded().stored, with_device());
}

// Both saves succeed and both documents read back, so the second did not overwrite the first.
TEST_F(DictationDocuments, OwnersDifferingInCaseHaveTheirOwnDocuments) {
  StoredSettings french;
  french.settings.language = "fr";
  ASSERT_TRUE(save(french, "Alice").has_value());
  ASSERT_TRUE(save(StoredSettings{}, "alice").has_value());
  EXPECT_EQ(run_to_completion(load_native_dictation_settings(service_, "Alice")).value().stored, french);
  EXPECT_EQ(run_to_completion(load_native_dictation_settings(service_, "alice")).value().stored, StoredSettings{});
  auto reader = service_.database().lock();
  // The pattern would match either spelling in a key. The hash has hexadecimal digits only, so it
  // cannot match by chance, and a count of 0 shows that the owner text is not part of the key.
  EXPECT_EQ(persistence::testing::scalar(**reader, "SELECT count(*) FROM documents WHERE key LIKE '%lice%'"), 0);
}

}  // namespace
}  // namespace vz::persistence::dictation
