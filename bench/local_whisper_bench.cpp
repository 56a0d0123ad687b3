// The on-device engine's transcription of a 10-second take: the whole call
// on the tiny model through the real whisper.cpp, and the engine's own part
// of it (the hop to the blocking pool and back, the sample conversion, the
// decoding parameters and the joining of the segments) over a stand-in
// whisper.cpp that answers at once with the segments the tiny model gave.
// The goal: the engine's part under 5% of the whole call.

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "libs/core/async/blocking_pool.hpp"
#include "tests/support/whisper_tiny_model.hpp"
#include "voice/dictation/local_whisper_engine.hpp"
#include "voice/whisper/native_whisper_api.hpp"

namespace {

namespace fs = std::filesystem;
using vz::voice::LocalWhisperEngine;
using vz::voice::WhisperApi;
using vz::voice::WhisperDecoding;
using vz::voice::WhisperModel;
using vz::voice::WhisperState;

// Ten seconds at 16,000 samples a second, 160,000 in all.
constexpr std::size_t kTakeSamples = 10 * 16'000;

// A spoken sentence, repeated to fill ten seconds.
std::vector<std::int16_t> ten_second_take() {
  // The process id keeps two benchmark runs at the same time from writing into, or removing, each
  // other's folder.
  const fs::path scratch = fs::temp_directory_path() / ("vz-whisper-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::vector<std::int16_t> spoken =
      vz::testing::spoken_samples("Please write this down for me, and then read it back slowly.", scratch);
  fs::remove_all(scratch);
  std::vector<std::int16_t> take;
  // The index wraps around the spoken samples. If the sentence had 60,000, sample 60,000 of the
  // take would be its first again, and the take would end inside the third repetition, at exactly
  // 160,000.
  take.reserve(kTakeSamples);
  while (take.size() < kTakeSamples) take.push_back(spoken[take.size() % spoken.size()]);
  return take;
}

// whisper.cpp answering at once with fixed segments.
class InstantWhisper final : public WhisperApi {
 public:
  explicit InstantWhisper(std::vector<std::string> segments) : segments_(std::move(segments)) {}
  class State final : public WhisperState {
   public:
    explicit State(const std::vector<std::string>& segments) : segments_(segments) {}
    bool transcribe(const WhisperDecoding&, std::span<const float> samples) override {
      // Marks the samples as used, so the compiler can't drop the engine's conversion of them just
      // because nothing here reads them.
      benchmark::DoNotOptimize(samples.data());
      return true;
    }
    int segment_count() const override { return static_cast<int>(segments_.size()); }
    // The view points into the shared list, so it stays valid only while that list is alive and
    // unchanged. Indexes run from 0 to segment_count() - 1, without a check.
    std::string_view segment_text(int index) const override { return segments_[static_cast<std::size_t>(index)]; }

   private:
    // A reference, passed down from InstantWhisper through Model. The InstantWhisper object must
    // therefore outlive the models and states it hands out.
    const std::vector<std::string>& segments_;
  };
  class Model final : public WhisperModel {
   public:
    explicit Model(const std::vector<std::string>& segments) : segments_(segments) {}
    std::unique_ptr<WhisperState> new_state() override { return std::make_unique<State>(segments_); }

   private:
    const std::vector<std::string>& segments_;
  };
  void silence_logs() override {}
  // The model bytes are ignored, so this never fails and the engine gets a model at once.
  std::shared_ptr<WhisperModel> load(std::span<const char>) override { return std::make_shared<Model>(segments_); }

 private:
  std::vector<std::string> segments_;
};

// An engine holding `api`'s model of the tiny model's bytes.
std::shared_ptr<LocalWhisperEngine> loaded_engine(std::shared_ptr<WhisperApi> api, vz::core::BlockingPool& pool) {
  // Both benchmarks set up their engine here, so the real and the instant API go through the same
  // steps and differ only in `api`.
  auto engine = std::make_shared<LocalWhisperEngine>(api, pool);
  api->silence_logs();
  const std::string bytes = vz::testing::whisper_tiny_model();
  // The span only points into `bytes`, which must stay alive through the load.
  std::shared_ptr<WhisperModel> model = api->load(std::span<const char>(bytes.data(), bytes.size()));
  if (!model) return nullptr;
  // Nothing else has been given this engine yet, so its slot is free to be taken. The slot moves
  // into the commit together with the model.
  engine->commit(vz::voice::PreparedWhisperModel{.slot = std::move(*engine->try_lock_slot()),
                                                 .model = std::move(model),
                                                 .ready = std::make_shared<std::atomic<bool>>(false)});
  return engine;
}

// The take comes by value and is moved on, so the caller keeps its own for the next iteration; the
// copy is part of the measured time. The bench thread blocks in get() while the loop's thread runs
// the coroutine, and an exception in it is rethrown there.
std::expected<std::string, vz::domain::StaticSentence> transcribe(boost::asio::thread_pool& loop,
                                                                  LocalWhisperEngine& engine,
                                                                  std::vector<std::int16_t> take) {
  return boost::asio::co_spawn(loop, engine.transcribe(std::move(take), "en"), boost::asio::use_future).get();
}

// The segments the tiny model gives for the take, for the stand-in.
std::vector<std::string> tiny_model_segments(const std::vector<std::int16_t>& take) {
  // Uses the API directly, without an engine, because only the segment texts are wanted.
  auto api = vz::voice::native_whisper_api();
  api->silence_logs();
  const std::string bytes = vz::testing::whisper_tiny_model();
  std::shared_ptr<WhisperModel> model = api->load(std::span<const char>(bytes.data(), bytes.size()));
  std::unique_ptr<WhisperState> state = model->new_state();
  std::vector<float> floats(take.begin(), take.end());
  // Scales 16-bit samples to the range from -1 up to just below 1: -32,768 becomes -1.0 and 16,384
  // becomes 0.5.
  for (float& sample : floats) sample /= 32'768.0f;
  // The decoding gets this flag's address, so it must live until transcribe returns. It is never
  // set, and the transcription runs to its end.
  std::atomic<bool> abort = false;
  state->transcribe(WhisperDecoding{.threads = vz::voice::whisper_threads(), .language = "en", .abort = &abort},
                    floats);
  std::vector<std::string> segments;
  // Each text is copied into a string of its own, because the state that the views point into is
  // destroyed on return.
  for (int i = 0; i < state->segment_count(); ++i) segments.emplace_back(state->segment_text(i));
  return segments;
}

// The shared body of both benchmarks. Speech, pools and engine are made before the loop, so the
// timing covers the transcribe calls alone.
void run_transcriptions(benchmark::State& state, std::shared_ptr<WhisperApi> api) {
  const std::vector<std::int16_t> take = ten_second_take();
  // Pool and loop are declared before the engine and so are destroyed after it.
  vz::core::BlockingPool pool(2);
  boost::asio::thread_pool loop(1);
  const auto engine = loaded_engine(std::move(api), pool);
  if (!engine) {
    state.SkipWithError("the tiny model did not load");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = transcribe(loop, *engine, take);
    // Leaves the loop with break, not return, so that the counter is still set and the loop's
    // thread joined.
    if (!text) {
      state.SkipWithError(std::string(text.error().text()).c_str());
      break;
    }
    bytes = text->size();
  }
  state.counters["text_bytes"] = static_cast<double>(bytes);
  loop.join();
}

void BM_TranscribeTenSecondsOnTheTinyModel(benchmark::State& state) {
  run_transcriptions(state, vz::voice::native_whisper_api());
}
BENCHMARK(BM_TranscribeTenSecondsOnTheTinyModel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EngineOwnPartOfATenSecondTranscription(benchmark::State& state) {
  // The real model runs once here, before any timing, so that the instant API returns as many
  // segments, and as long, as the real one gave.
  std::vector<std::string> segments = tiny_model_segments(ten_second_take());
  state.counters["segments"] = static_cast<double>(segments.size());
  run_transcriptions(state, std::make_shared<InstantWhisper>(std::move(segments)));
}
BENCHMARK(BM_EngineOwnPartOfATenSecondTranscription)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
