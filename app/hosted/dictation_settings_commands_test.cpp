// The two dictation settings commands through the program's dispatcher, as
// the page calls them, over a real database file and the local session,
// with a scripted microphone backend: their refusals in order and a round
// trip that finds the microphone again.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/settings_command_test_fixture.hpp"
#include "libs/core/crypto.hpp"
#include "tests/support/async_test.hpp"
#include "voice/dictation/dictation_controller.hpp"
#include "voice/dictation/dictation_test_support.hpp"
#include "voice/voice_module.hpp"

namespace vz::app {
namespace {

using voice::testing::mic;

constexpr std::string_view kVanished = "6f9619ff-8b86-4d11-b42d-00c04fc964ff";

class DictationSettingsCommands : public testing::SettingsCommandTest {
 protected:
  void adjust(AppModules& modules) override {
    modules.voice->dictation = std::make_shared<voice::DictationController>(
        voice::DictationController::Parts{.persistence = modules.persistence,
                                          .capture = microphones_,
                                          .transcriber = modules.voice->dictation_transcriber,
                                          .local = std::make_shared<voice::EmptyLocalEngine>(),
                                          .clock = clock_},
        state_.runtime().executor());
  }

  static core::Json defaults() { return domain::to_json(domain::DictationSettings::defaults()); }
  static std::string read_request(int version = 1) {
    return core::write_json(core::Json{{"request", {{"supportedSchemaVersion", version}}}});
  }
  static std::string update_request(core::Json settings, int version = 1) {
    return core::write_json(
        core::Json{{"request", {{"supportedSchemaVersion", version}, {"settings", std::move(settings)}}}});
  }
  static core::Json chord(bool meta, bool control, bool alt, bool shift) {
    core::Json settings = defaults();
    settings["shortcut"] = {
        {"kind", "custom"},
        {"chord", {{"meta", meta}, {"control", control}, {"alt", alt}, {"shift", shift}, {"key", "D"}}}};
    return settings;
  }
  static core::Json with(std::string_view member, core::Json value) {
    core::Json settings = defaults();
    settings[std::string(member)] = std::move(value);
    return settings;
  }
  std::string device_id(std::size_t index) {
    auto listed = vz::testing::run_on(state_.runtime().executor(), services_->voice->dictation->refresh_devices());
    return listed.value().at(index).device_id;
  }

  std::shared_ptr<core::SystemClock> clock_ = std::make_shared<core::SystemClock>();
  std::shared_ptr<voice::testing::ScriptedMicrophones> microphones_ =
      std::make_shared<voice::testing::ScriptedMicrophones>(*clock_);
};

TEST_F(DictationSettingsCommands, RefuseInTheirOrderWithTheirSentences) {
  microphones_->list({mic(1, 10)});
  const core::Json invalid = error("invalid_request", "The dictation settings are invalid.");
  struct Case {
    std::string name;
    std::string command;
    std::string arguments;
    core::Json reply;
    std::string caller = "main";
  };
  const std::vector<Case> cases = {
      {"a read from another surface", "read_dictation_settings", "not even json",
       error("invalid_request", "This request is not allowed from this surface."), "browser-pane-1"},
      {"an update from another surface", "update_dictation_settings", update_request(with("language", "xx")),
       error("invalid_request", "This request is not allowed from this surface."), "browser-pane-1"},
      {"a read of schema 2", "read_dictation_settings", read_request(2),
       error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"an update of schema 2, before its settings", "update_dictation_settings",
       update_request(with("language", "xx"), 2),
       error("unsupported_schema", "This state was written by a newer Velmora build.")},
      {"settings of schema 2", "update_dictation_settings", update_request(with("schemaVersion", 2)), invalid},
      {"language xx", "update_dictation_settings", update_request(with("language", "xx")), invalid},
      {"language zh-hant", "update_dictation_settings", update_request(with("language", "zh-hant")), invalid},
      {"language EN", "update_dictation_settings", update_request(with("language", "EN")), invalid},
      {"language pt-BR", "update_dictation_settings", update_request(with("language", "pt-BR")), invalid},
      {"an empty language", "update_dictation_settings", update_request(with("language", "")), invalid},
      {"a chord of control alone", "update_dictation_settings", update_request(chord(false, true, false, false)),
       invalid},
      {"a chord of alt and shift", "update_dictation_settings", update_request(chord(false, false, true, true)),
       invalid},
      {"a device id that is no UUID", "update_dictation_settings", update_request(with("deviceId", "usb-mic")),
       invalid},
      {"the nil device id", "update_dictation_settings",
       update_request(with("deviceId", "00000000-0000-0000-0000-000000000000")), invalid},
      {"a device id no microphone has", "update_dictation_settings", update_request(with("deviceId", kVanished)),
       error("invalid_request", "Choose an available microphone again.")},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.command, c.arguments, c.caller), c.reply) << c.name;

  microphones_->fail_devices(true);
  EXPECT_EQ(call("update_dictation_settings", update_request(with("deviceId", kVanished))),
            error("invalid_request", "Dictation is unavailable. Check Voice settings and try again."));
  EXPECT_EQ(call("read_dictation_settings", read_request()), (core::Json{{"ok", defaults()}})) << "nothing was stored";
}

TEST_F(DictationSettingsCommands, StoreTheSettingsAndReadThemBackWithTheMicrophoneFoundAgain) {
  EXPECT_EQ(call("read_dictation_settings", read_request()), (core::Json{{"ok", defaults()}}));
  microphones_->list({mic(1, 10), mic(2, 20)});
  core::Json settings = chord(false, true, false, true);
  settings["mode"] = "cloud";
  settings["language"] = "zh-Hant";
  settings["deviceId"] = device_id(1);
  EXPECT_EQ(call("update_dictation_settings", update_request(settings)), (core::Json{{"ok", settings}}));
  EXPECT_EQ(call("read_dictation_settings", read_request()), (core::Json{{"ok", settings}}));

  // The microphone comes back under another endpoint: a new id, found by
  // its identity.
  microphones_->list({mic(2, 21), mic(1, 10)});
  auto read = call("read_dictation_settings", read_request());
  ASSERT_TRUE(read.contains("ok")) << read.dump();
  EXPECT_NE(read["ok"]["deviceId"], settings["deviceId"]);
  EXPECT_EQ(read["ok"]["deviceId"], device_id(0));
  read["ok"]["deviceId"] = settings["deviceId"];
  EXPECT_EQ(read["ok"], settings);
}

TEST_F(DictationSettingsCommands, ADocumentThatCannotBeUsedReadsAsTheDefaultsAndIsNotWrittenOver) {
  const std::string key = "dictation-settings:" + core::sha256_hex(std::string_view("local"));
  put(key, 3, "{}");
  EXPECT_EQ(call("read_dictation_settings", read_request()), (core::Json{{"ok", defaults()}}));
  EXPECT_EQ(call("update_dictation_settings", update_request(with("language", "de"))),
            error("invalid_request", "These Voice settings could not be saved. Existing preferences were preserved."));
}

}  // namespace
}  // namespace vz::app
