// The on-device engine over the real whisper.cpp and the tiny model: which
// files it accepts, a transcription of a spoken sentence, an abort inside
// whisper.cpp, and, with a scripted stand-in, the failures whisper.cpp
// cannot be made to give.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/thread_pool.hpp>

#include "libs/core/async/deadline.hpp"
#include "libs/core/clock.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/temp_dir.hpp"
#include "voice/dictation/dictation_test_support.hpp"
#include "voice/dictation/local_whisper_engine.hpp"
#include "voice/dictation/whisper_test_support.hpp"
#include "voice/whisper/native_whisper_api.hpp"

namespace vz::voice {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedWhisper;
using testing::TinyModel;
using Sentence = domain::StaticSentence;

// The engine accepts a file only under this name, so the tests write the tiny model's bytes to it
// and pass `tiny_.supported()` as what the engine is to expect.
constexpr std::string_view kName = "ggml-large-v3-turbo-q5_0.bin";

// A refusal as the tests compare it.
std::string refusal(Sentence sentence) { return "refused: " + std::string(sentence.text()); }
// Puts text and refusal into one string, so a table row can hold either; the prefix keeps a
// refusal apart from a transcript with the same words.
std::string outcome(const std::expected<std::string, Sentence>& result) {
  return result ? *result : refusal(result.error());
}

// The same samples on every run, without a random source. The remainder lies in 0 to 4,000, so
// each sample lies in -2,000 to 2,000: index 0 gives -2,000, and index 1 gives 7,919 % 4,001 =
// 3,918, which becomes 1,918.
std::vector<std::int16_t> noise(std::size_t count) {
  std::vector<std::int16_t> samples(count);
  for (std::size_t i = 0; i < count; ++i) samples[i] = static_cast<std::int16_t>((i * 7'919) % 4'001) - 2'000;
  return samples;
}

// The length and the digest must both match exactly, and every mismatch gives the same sentence,
// so a user is not told which check failed.
TEST(WhisperModelCheck, AcceptsOnlyTheExpectedLengthAndDigest) {
  const std::string bytes = "model bytes";
  const std::string digest = core::sha256_hex(bytes);
  std::string upper = digest;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  std::string changed = bytes;
  // Flips the lowest bit of one byte, turning "model" into "moddl". The length stays 11, so only
  // the digest can tell the difference.
  changed[3] ^= 1;
  struct Case {
    std::string name;
    std::string bytes;
    std::string digest;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"the expected bytes", bytes, digest, true},       {"one byte short", bytes.substr(1), digest, false},
      {"one byte long", bytes + "x", digest, false},     {"one byte changed", changed, digest, false},
      {"the digest in upper case", bytes, upper, false},
  };
  for (const Case& row : cases) {
    // The expected length is that of the unchanged bytes in every row: 11, against 10 for the
    // short row and 12 for the long one.
    const auto verified = verify_model(row.bytes, bytes.size(), row.digest);
    EXPECT_EQ(verified.has_value(), row.accepted) << row.name;
    if (!verified) {
      EXPECT_EQ(refusal(verified.error()), refusal(kChooseOriginalModel)) << row.name;
    }
  }
}

// Pins the values that reach whisper.cpp, so a change of its defaults or of ours shows up here and
// not as a different transcript.
TEST(WhisperDecodingChoices, LanguagesThreadsAndTheFixedParameters) {
  // No language means that whisper.cpp is to detect it; further down the same nullopt becomes a
  // null `language` pointer. A script suffix is dropped, so "zh-Hant" is passed on as "zh".
  EXPECT_EQ(whisper_language("auto"), std::nullopt);
  EXPECT_EQ(whisper_language("zh-Hant"), "zh");
  EXPECT_EQ(whisper_language("de"), "de");
  // The count depends on the machine, so only its bounds can be tested.
  EXPECT_GE(whisper_threads(), 1);
  EXPECT_LE(whisper_threads(), kMaxWhisperThreads);

  std::atomic<bool> abort = false;
  const WhisperDecoding decoding{.threads = 3, .language = std::nullopt, .abort = &abort};
  const whisper_full_params params = native_decoding_params(decoding);
  EXPECT_EQ(params.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(params.greedy.best_of, 1);
  EXPECT_EQ(params.n_threads, 3);
  EXPECT_EQ(params.language, nullptr);
  EXPECT_FALSE(params.translate);
  EXPECT_TRUE(params.no_context);
  EXPECT_TRUE(params.no_timestamps);
  EXPECT_FALSE(params.print_special || params.print_progress || params.print_realtime || params.print_timestamps);
  EXPECT_FALSE(params.token_timestamps);
  EXPECT_TRUE(params.suppress_blank);
  EXPECT_TRUE(params.suppress_nst);
  EXPECT_FLOAT_EQ(params.entropy_thold, 2.4f);
  EXPECT_FLOAT_EQ(params.logprob_thold, -1.0f);
  EXPECT_FLOAT_EQ(params.no_speech_thold, 0.6f);
  ASSERT_NE(params.abort_callback, nullptr);
  EXPECT_FALSE(params.abort_callback(params.abort_callback_user_data));
  // The parameters were built while the flag was false. The callback must see the change made
  // afterwards, which proves that it reads the caller's flag through the pointer and not a copy.
  abort = true;
  EXPECT_TRUE(params.abort_callback(params.abort_callback_user_data));

  const whisper_context_params context = native_context_params();
  EXPECT_FALSE(context.use_gpu);
  EXPECT_FALSE(context.flash_attn);
  EXPECT_EQ(context.gpu_device, 0);
  EXPECT_FALSE(context.dtw_token_timestamps);
}

// `loop_` runs the coroutines on one thread and `pool_` is the blocking pool handed to each
// engine, while the test thread waits in `run`. Members are destroyed in reverse order, so the
// loop's thread has ended before the pool goes.
class WhisperEngineTest : public ::testing::Test {
 protected:
  template <typename T>
  T run(boost::asio::awaitable<T> operation) {
    return vz::testing::run_on(loop_.get_executor(), std::move(operation));
  }
  // Prepares and commits the file at `path`: "" or the preparation's refusal.
  std::string choose(LocalWhisperEngine& engine, fs::path path) {
    // The slot is taken first and moved into the preparation. On success the prepared model
    // carries it until `commit`; on a refusal it is released, which the tests see as a slot that
    // is not Busy.
    std::optional<WhisperSlotLock> slot = engine.try_lock_slot();
    if (!slot) return refusal(kLocalEngineBusy);
    auto prepared = run(engine.prepare_selected_file(std::move(path), std::move(*slot)));
    if (!prepared) return refusal(prepared.error());
    // The first commit on an engine retires nothing. Later ones hand back the old model, and
    // waiting for its release here means that it is freed when `choose` returns.
    std::optional<RetiredWhisperModel> retired = engine.commit(std::move(*prepared));
    if (retired) run(retired->release());
    return "";
  }
  std::string transcribe(LocalWhisperEngine& engine, std::vector<std::int16_t> samples, std::string language = "en") {
    return outcome(run(engine.transcribe(std::move(samples), std::move(language))));
  }

  core::BlockingPool pool_{2};
  boost::asio::thread_pool loop_{1};
  vz::testing::TempDir dir_;
  TinyModel tiny_;
};

// Every rejected row gets the same refusal, whether the path, the name or the contents are wrong.
// A link is accepted in the folder part of the path but not as the file itself.
TEST_F(WhisperEngineTest, AcceptsTheSupportedFileOnlyUnderItsNameAndNeverThroughALinkAtIt) {
  const fs::path real = dir_.write("models/" + std::string(kName), tiny_.bytes);
  fs::create_directory_symlink(dir_ / "models", dir_ / "linked");
  fs::create_directories(dir_ / "link-at-name");
  fs::create_symlink(real, dir_ / "link-at-name" / kName);
  dir_.write("upper/GGML-LARGE-V3-TURBO-Q5_0.bin", tiny_.bytes);
  dir_.write("other/model.bin", tiny_.bytes);
  dir_.write("short/" + std::string(kName), tiny_.bytes.substr(0, tiny_.bytes.size() - 1));
  dir_.write("long/" + std::string(kName), tiny_.bytes + "x");
  std::string changed = tiny_.bytes;
  // Changes one bit in the middle and keeps the size, so a check of the length alone would let
  // this file through.
  changed[changed.size() / 2] ^= 1;
  dir_.write("changed/" + std::string(kName), changed);
  struct Case {
    std::string name;
    fs::path path;
    bool accepted;
  };
  // The rejected files with wrong contents carry the right name, and those with a wrong name carry
  // the right bytes, so each row fails for a single reason. In the last row the folder exists,
  // because "other/model.bin" was written there, but it holds no file of the supported name.
  const std::vector<Case> cases = {
      {"the supported file", real, true},
      {"its folder reached through a link", dir_ / "linked" / kName, true},
      {"a link with the supported name", dir_ / "link-at-name" / kName, false},
      {"the name in other letter case", dir_ / "upper/GGML-LARGE-V3-TURBO-Q5_0.bin", false},
      {"the bytes under another name", dir_ / "other/model.bin", false},
      {"one byte short", dir_ / "short" / kName, false},
      {"one byte long", dir_ / "long" / kName, false},
      {"one byte changed", dir_ / "changed" / kName, false},
      {"a relative path", fs::path("models") / kName, false},
      {"a missing folder", dir_ / "missing" / kName, false},
      {"a missing file", dir_ / "other" / kName, false},
  };
  for (const Case& row : cases) {
    // A new engine for each row, so a model accepted in one row cannot make the next look ready.
    LocalWhisperEngine engine(native_whisper_api(), pool_, tiny_.supported());
    EXPECT_EQ(choose(engine, row.path), row.accepted ? "" : refusal(kChooseOriginalModel)) << row.name;
    EXPECT_EQ(engine.model_ready(), row.accepted) << row.name;
    // Empty, and not Busy, after a refusal shows that the failed preparation gave the slot back.
    EXPECT_EQ(engine.probe_slot(), row.accepted ? LocalEngineSlot::Loaded : LocalEngineSlot::Empty) << row.name;
  }
}

TEST_F(WhisperEngineTest, TranscribesASpokenSentenceOnTheTinyModel) {
  LocalWhisperEngine engine(native_whisper_api(), pool_, tiny_.supported());
  // Without a model the take is refused with the request to choose one, though its language and
  // length are fine.
  EXPECT_EQ(transcribe(engine, noise(16'000)), refusal(kChooseWhisper));
  ASSERT_EQ(choose(engine, dir_.write(std::string(kName), tiny_.bytes)), "");
  const std::vector<std::int16_t> spoken = vz::testing::spoken_samples("Please write this down for me.", dir_.path());
  // Calls the engine directly and not through the helper, because the checks below need to tell a
  // text from a refusal.
  const auto text = run(engine.transcribe(spoken, "en"));
  ASSERT_TRUE(text.has_value()) << outcome(text);
  // The words are not compared, as the tiny model may mishear them. What is checked is what the
  // engine promises for every text: bounded, without a zero byte, and already trimmed.
  EXPECT_LE(text->size(), kMaxLocalTranscriptBytes);
  EXPECT_EQ(text->find('\0'), std::string::npos);
  EXPECT_EQ(*text, std::string(core::trim_white_space(*text)));
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Loaded);
}

TEST_F(WhisperEngineTest, RefusesBadLanguagesAndShortTakesBeforeTheSlot) {
  auto whisper = std::make_shared<ScriptedWhisper>();
  LocalWhisperEngine engine(whisper, pool_, tiny_.supported());
  // With a model loaded, the refusals that follow can come only from the arguments.
  ASSERT_EQ(choose(engine, dir_.write(std::string(kName), tiny_.bytes)), "");
  EXPECT_EQ(transcribe(engine, noise(16'000), "xx"), refusal(kLanguageUnsupported));
  // The shortest accepted take is 1,600 samples, a tenth of a second at 16,000 samples a second;
  // 1,599 is one too few.
  EXPECT_EQ(transcribe(engine, noise(1'599)), refusal(kLocalTooShort));
  EXPECT_EQ(transcribe(engine, noise(1'600)), "scripted words");
  // Every sample of the accepted take reached whisper, with none cut off or padded.
  EXPECT_EQ(whisper->script->heard, 1'600u);
  EXPECT_EQ(whisper->script->last.language, "en");
  // Only choosing the model silences the logs; the transcription after it adds nothing to the
  // count.
  EXPECT_EQ(whisper->script->silenced, 1);
}

TEST_F(WhisperEngineTest, JoinsSegmentsAndRefusesWhatWhisperCannotBeMadeToGive) {
  auto whisper = std::make_shared<ScriptedWhisper>();
  LocalWhisperEngine engine(whisper, pool_, tiny_.supported());
  ASSERT_EQ(choose(engine, dir_.write(std::string(kName), tiny_.bytes)), "");
  struct Case {
    std::string name;
    std::vector<std::string> segments;
    std::string expected;
  };
  // Segments are joined without a separator, so the space in "one two" is the second segment's
  // own. Trimming covers white space beyond ASCII, and a text of nothing else is an empty success,
  // not a refusal. The size limit applies to the joined text: 16,384 + 16,384 = 32,768 bytes pass,
  // while one byte more is refused and not cut short.
  const std::vector<Case> cases = {
      {"a word and a space before the next", {"one", " two"}, "one two"},
      {"only white space", {" \n", "\xE3\x80\x80"}, ""},
      {"a segment that is not UTF-8", {"fine", "\xC3("}, refusal(kLocalFailed)},
      {"32,768 bytes",
       {std::string(16'384, 'a'), std::string(16'384, 'b')},
       std::string(16'384, 'a') + std::string(16'384, 'b')},
      {"32,769 bytes", {std::string(16'384, 'a'), std::string(16'385, 'b')}, refusal(kLocalFailed)},
  };
  for (const Case& row : cases) {
    {
      // The segments are replaced under the script's mutex, as transcriptions run on another
      // thread. The block ends the lock before the next transcription starts.
      std::lock_guard lock(whisper->script->mutex);
      whisper->script->segments = row.segments;
    }
    EXPECT_EQ(transcribe(engine, noise(16'000)), row.expected) << row.name;
  }
  whisper->script->fail_transcription = true;
  EXPECT_EQ(transcribe(engine, noise(16'000)), refusal(kLocalFailed));
  // Reset first, so that the next refusal can come only from the state that could not be made.
  // Both failures give the same sentence.
  whisper->script->fail_transcription = false;
  whisper->script->fail_state = true;
  EXPECT_EQ(transcribe(engine, noise(16'000)), refusal(kLocalFailed));
}

TEST_F(WhisperEngineTest, AFailedLoadLeavesThePreviousModelLoadedAndReady) {
  auto whisper = std::make_shared<ScriptedWhisper>();
  LocalWhisperEngine engine(whisper, pool_, tiny_.supported());
  const fs::path path = dir_.write(std::string(kName), tiny_.bytes);
  whisper->script->fail_load = true;
  // The file itself passes the check here; it is the load after it that fails, which has a
  // sentence of its own.
  EXPECT_EQ(choose(engine, path), refusal(kModelLoadFailed));
  EXPECT_FALSE(engine.model_ready());
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Empty);
  whisper->script->fail_load = false;
  ASSERT_EQ(choose(engine, path), "");
  // Now a model is loaded, so the same failure must leave that one in place and still usable, not
  // empty the engine.
  whisper->script->fail_load = true;
  EXPECT_EQ(choose(engine, path), refusal(kModelLoadFailed));
  EXPECT_TRUE(engine.model_ready());
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Loaded);
  EXPECT_EQ(whisper->script->models_alive, 1);
  // One for each of the three choices, the two failed ones included: the logs are silenced before
  // the outcome of a load is known.
  EXPECT_EQ(whisper->script->silenced, 3);
}

TEST_F(WhisperEngineTest, ACommitReplacesTheModelAndTheRetiredOneIsFreedOnRelease) {
  auto whisper = std::make_shared<ScriptedWhisper>();
  LocalWhisperEngine engine(whisper, pool_, tiny_.supported());
  const fs::path path = dir_.write(std::string(kName), tiny_.bytes);
  ASSERT_EQ(choose(engine, path), "");
  // Takes the steps of `choose` one by one, to look at the engine between the preparation and the
  // commit.
  std::optional<WhisperSlotLock> slot = engine.try_lock_slot();
  ASSERT_TRUE(slot);
  auto prepared = run(engine.prepare_selected_file(path, std::move(*slot)));
  ASSERT_TRUE(prepared);
  // The slot was moved into the preparation, which holds it until the commit, so nobody can
  // transcribe or choose another file in between.
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Busy);
  // The old model stays loaded until it is replaced, so for a while memory must hold two.
  EXPECT_EQ(whisper->script->models_alive, 2);
  std::optional<RetiredWhisperModel> retired = engine.commit(std::move(*prepared));
  ASSERT_TRUE(retired);
  // The commit frees the slot at once. The retired model is still alive, and its release does not
  // keep the engine busy.
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Loaded);
  EXPECT_EQ(whisper->script->models_alive, 2);
  run(retired->release());
  EXPECT_EQ(whisper->script->models_alive, 1);
}

// The take stops waiting; the worker sees its abort flag and, until it
// returns, the engine stays busy for everyone.
TEST_F(WhisperEngineTest, AnAbandonedTranscriptionAbortsAndHoldsTheSlotUntilItReturns) {
  auto whisper = std::make_shared<ScriptedWhisper>();
  LocalWhisperEngine engine(whisper, pool_, tiny_.supported());
  ASSERT_EQ(choose(engine, dir_.write(std::string(kName), tiny_.bytes)), "");
  // Keeps the scripted transcription running. It stays set until the slot has come free again, so
  // what ends the worker is the abort flag and not this switch.
  whisper->script->hold = true;
  const core::SystemClock clock;
  auto waiting = vz::testing::start_future(
      loop_.get_executor(), core::with_timeout(clock, std::chrono::seconds(1), engine.transcribe(noise(16'000), "en")));
  // Waits until the worker is really inside the transcription; probing earlier could find the slot
  // still free. The two checks that follow have to finish within the one-second timeout.
  ASSERT_TRUE(testing::eventually([&] { return whisper->script->running.load(); }));
  EXPECT_EQ(engine.probe_slot(), LocalEngineSlot::Busy);
  // A second take is refused at once and does not queue behind the first.
  EXPECT_EQ(transcribe(engine, noise(16'000)), refusal(kLocalEngineBusy));
  // No value means that the timeout ended the wait, not that the transcription gave a result.
  EXPECT_FALSE(waiting.get().has_value());
  ASSERT_TRUE(testing::eventually([&] { return engine.probe_slot() == LocalEngineSlot::Loaded; }));
  // The engine is usable again after an abort: the next take must start with a flag that is not
  // set, or it would be stopped too.
  whisper->script->hold = false;
  EXPECT_EQ(transcribe(engine, noise(16'000)), "scripted words");
}

TEST_F(WhisperEngineTest, AnAbortStopsTheRealWhisperInsideItsTranscription) {
  LocalWhisperEngine engine(native_whisper_api(), pool_, tiny_.supported());
  ASSERT_EQ(choose(engine, dir_.write(std::string(kName), tiny_.bytes)), "");
  const core::SystemClock clock;
  // Ninety seconds of sound: three windows, each a full decoding run.
  auto waiting = vz::testing::start_future(
      loop_.get_executor(),
      core::with_timeout(clock, std::chrono::milliseconds(100), engine.transcribe(noise(1'440'000), "en")));
  // The timeout must fall while whisper.cpp is working, so the test first sees the slot taken.
  ASSERT_TRUE(testing::eventually([&] { return engine.probe_slot() == LocalEngineSlot::Busy; }));
  EXPECT_FALSE(waiting.get().has_value());
  // Measures how long the worker runs on after the take has given up. The time depends on the
  // machine, so it is recorded with the result and not compared with a limit.
  const auto gave_up = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return engine.probe_slot() == LocalEngineSlot::Loaded; }));
  RecordProperty(
      "abort_to_free_ms",
      static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - gave_up).count()));
}

}  // namespace
}  // namespace vz::voice
