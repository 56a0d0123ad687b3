/*
 * Runs Whisper preparations and transcriptions as jobs on the blocking pool, each owning the
 * engine's single slot while it works. `run_worker` posts a job and waits on a cell, which is
 * filled by the job's result or, failing that, by the destruction of its outcome. A preparation
 * passes the slot on inside its result, and `commit` then swaps the model in, sets the ready flag
 * and lets the slot go. A transcription needs a committed model and gives the slot back when its
 * job ends.
 */
#include "voice/dictation/local_whisper_engine.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

#include "libs/core/async/set_once.hpp"
#include "libs/core/crypto.hpp"
#include "libs/core/text/unicode.hpp"
#include "platform/voice/voice_context_files.hpp"

namespace vz::voice {

namespace {

template <typename T>
using Worked = std::expected<T, domain::StaticSentence>;

// Hands the job's result over; a job that never gave one (it threw, or the
// pool dropped it unrun) counts as failed.
// The cell holds the result by handle: a prepared model moves, never copies.
template <typename T>
struct WorkerOutcome {
  using Cell = core::SetOnce<std::shared_ptr<Worked<T>>>;
  explicit WorkerOutcome(std::shared_ptr<Cell> cell) : cell(std::move(cell)) {}
  WorkerOutcome(const WorkerOutcome&) = delete;
  WorkerOutcome& operator=(const WorkerOutcome&) = delete;
  // Runs after a normal `give` as well, so it relies on the cell keeping the first result it was
  // given.
  ~WorkerOutcome() { give(std::unexpected(kLocalFailed)); }
  void give(Worked<T> result) { cell->set(std::make_shared<Worked<T>>(std::move(result))); }
  std::shared_ptr<Cell> cell;
};

// Raises the worker's abort flag when its caller stops waiting, normally or
// because the waiting task went away.
struct RaiseWhenDone {
  std::shared_ptr<std::atomic<bool>> abort;
  ~RaiseWhenDone() { abort->store(true); }
};

// Runs `work` on the pool with a fresh abort flag and waits for its result.
// The wait can be cancelled; the job then runs on to its next checkpoint.
template <typename T, typename Work>
boost::asio::awaitable<Worked<T>> run_worker(core::BlockingPool* pool, Work work) {
  auto abort = std::make_shared<std::atomic<bool>>(false);
  const RaiseWhenDone raise{abort};
  auto cell = std::make_shared<typename WorkerOutcome<T>::Cell>();
  auto outcome = std::make_shared<WorkerOutcome<T>>(cell);
  boost::asio::post(pool->executor(), [pool, work = std::move(work), abort, outcome]() mutable {
    const core::BlockingPool::Serving serving(*pool);
    try {
      // A job that runs moves its slot into the function it calls, so after a failure or a
      // transcription the slot is already free when the waiting caller gets the result.
      outcome->give(work(*abort));
    } catch (...) {
      outcome->give(std::unexpected(kLocalFailed));
    }
  });
  // Leaves the posted job with the only handle. Were this one kept, a job dropped unrun would not
  // destroy the outcome, and the wait below would never end.
  outcome.reset();
  auto waiting = cell->wait();
  const std::shared_ptr<Worked<T>> result = co_await std::move(waiting);
  co_return std::move(*result);
}

bool valid_model_name(const std::filesystem::path& path, std::string_view name) {
  const std::string& text = path.native();
  if (text.empty() || text.front() != '/') return false;
  const std::filesystem::path last = path.filename();
  if (last.empty() || last == "." || last == "..") return false;
  return core::is_valid_utf8(last.native()) && last.native() == name;
}

// The preparation job: the file read without following a link at its
// name, verified, loaded. The slot goes back unchanged on every failure.
Worked<PreparedWhisperModel> prepare_model(WhisperApi& api, const SupportedWhisperModel& supported,
                                           std::filesystem::path path, WhisperSlotLock slot,
                                           std::shared_ptr<std::atomic<bool>> ready, const std::atomic<bool>& abort) {
  if (!valid_model_name(path, supported.name)) return std::unexpected(kChooseOriginalModel);
  std::error_code error;
  // Links are resolved in the folder alone. Resolving the whole path would replace a link at the
  // file's own name by its target before the read could refuse it.
  const std::filesystem::path folder = std::filesystem::canonical(path.parent_path(), error);
  if (error) return std::unexpected(kChooseOriginalModel);
  if (abort.load()) return std::unexpected(kLocalCancelled);
  auto read = platform::voice_context_files::read(folder, std::filesystem::path(supported.name), supported.size);
  if (!read) return std::unexpected(kChooseOriginalModel);
  std::string bytes = std::move(*read);
  if (abort.load()) return std::unexpected(kLocalCancelled);
  if (auto verified = verify_model(bytes, supported.size, supported.digest); !verified) {
    return std::unexpected(verified.error());
  }
  if (abort.load()) return std::unexpected(kLocalCancelled);
  api.silence_logs();
  std::shared_ptr<WhisperModel> model = api.load(std::span<const char>(bytes.data(), bytes.size()));
  // The library has its own copy by now. The swap gives this large buffer back at once, where
  // `clear` could keep its capacity.
  std::string().swap(bytes);
  if (!model) return std::unexpected(kModelLoadFailed);
  if (abort.load()) return std::unexpected(kLocalCancelled);
  // The slot stays held through this result, so no other job can take it between the load and the
  // commit.
  return PreparedWhisperModel{.slot = std::move(slot), .model = std::move(model), .ready = std::move(ready)};
}

// The segments one after another, nothing between them.
Worked<std::string> joined_segments(const WhisperState& state) {
  std::string text;
  const int count = state.segment_count();
  for (int index = 0; index < count; ++index) {
    const std::string_view segment = state.segment_text(index);
    if (!core::is_valid_utf8(segment)) return std::unexpected(kLocalFailed);
    // The subtraction cannot wrap, as `text` never grows past the limit. With 32,000 bytes joined,
    // a segment of 768 still fits, and one of 769 fails the job instead of being cut.
    if (segment.size() > kMaxLocalTranscriptBytes - text.size()) return std::unexpected(kLocalFailed);
    text.append(segment);
  }
  return text;
}

// The transcription job, holding the slot until it returns.
Worked<std::string> run_transcription(WhisperSlotLock slot, std::vector<std::int16_t> samples, std::string language,
                                      const std::atomic<bool>& abort) {
  if (abort.load()) return std::unexpected(kLocalCancelled);
  // Declared before the state, so the state is destroyed first, then this handle, and the slot is
  // let go last.
  const std::shared_ptr<WhisperModel> model = slot.model();
  if (!model) return std::unexpected(kChooseWhisper);
  const std::unique_ptr<WhisperState> state = model->new_state();
  if (!state) return std::unexpected(kLocalFailed);
  std::vector<float> floats(samples.size());
  // Scales to the range from -1 to just under 1: -32,768 becomes -1.0, 16,384 becomes 0.5 and
  // 32,767 about 0.99997.
  for (std::size_t i = 0; i < samples.size(); ++i) floats[i] = static_cast<float>(samples[i]) * (1.0f / 32'768.0f);
  std::vector<std::int16_t>().swap(samples);
  const WhisperDecoding decoding{.threads = whisper_threads(), .language = whisper_language(language), .abort = &abort};
  const bool transcribed = state->transcribe(decoding, floats);
  // Asked before `transcribed`, because an aborted run also returns false and would otherwise be
  // reported as a failure.
  if (abort.load()) return std::unexpected(kLocalCancelled);
  if (!transcribed) return std::unexpected(kLocalFailed);
  Worked<std::string> text = joined_segments(*state);
  if (!text) return text;
  if (abort.load()) return std::unexpected(kLocalCancelled);
  return std::string(core::trim_white_space(*text));
}

}  // namespace

std::expected<void, domain::StaticSentence> verify_model(std::string_view bytes, std::size_t expected_length,
                                                         std::string_view expected_digest) {
  if (bytes.size() != expected_length) return std::unexpected(kChooseOriginalModel);
  if (core::sha256_hex(bytes) != expected_digest) return std::unexpected(kChooseOriginalModel);
  return {};
}

int whisper_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int available = 0;
  // Counts the processors the calling thread may use: 4 allowed out of 16 give 4 threads, while
  // all 16 give 8. When the call fails, `available` stays 0 and the standard library is asked,
  // which may answer 0 as well.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) available = CPU_COUNT(&set);
  if (available <= 0) available = static_cast<int>(std::thread::hardware_concurrency());
  if (available <= 0) return 2;
  return std::min(available, kMaxWhisperThreads);
}

std::optional<std::string> whisper_language(std::string_view tag) {
  if (tag == "auto") return std::nullopt;
  if (tag == "zh-Hant") return std::string("zh");
  return std::string(tag);
}

std::optional<WhisperSlotLock> WhisperSlotLock::try_take(std::shared_ptr<WhisperSlot> slot) {
  // The exchange leaves a held slot as it was and tells that it was held. Acquire pairs with the
  // release store in `release`, so a new holder sees the model the last one wrote.
  if (slot->held.exchange(true, std::memory_order_acquire)) return std::nullopt;
  return WhisperSlotLock(std::move(slot));
}

WhisperSlotLock& WhisperSlotLock::operator=(WhisperSlotLock&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

void WhisperSlotLock::release() {
  // Emptying `slot_` first makes a second call, or the destructor after it, do nothing. `model()`
  // must not be called afterwards, as the handle is null.
  if (slot_) std::exchange(slot_, nullptr)->held.store(false, std::memory_order_release);
}

boost::asio::awaitable<void> RetiredWhisperModel::release() {
  if (!model_) co_return;
  auto freeing = core::run_blocking(*pool_, [model = std::move(model_)]() mutable { model.reset(); });
  co_await std::move(freeing);
}

LocalWhisperEngine::LocalWhisperEngine(std::shared_ptr<WhisperApi> api, core::BlockingPool& pool)
    : api_(std::move(api)), pool_(&pool) {}

#if VZ_WHISPER_MODEL_INJECTION
LocalWhisperEngine::LocalWhisperEngine(std::shared_ptr<WhisperApi> api, core::BlockingPool& pool,
                                       SupportedWhisperModel supported)
    : api_(std::move(api)), pool_(&pool), supported_(supported) {}
#endif

LocalEngineSlot LocalWhisperEngine::probe_slot() {
  std::optional<WhisperSlotLock> held = try_lock_slot();
  if (!held) return LocalEngineSlot::Busy;
  return held->model() ? LocalEngineSlot::Loaded : LocalEngineSlot::Empty;
}

boost::asio::awaitable<std::expected<PreparedWhisperModel, domain::StaticSentence>>
LocalWhisperEngine::prepare_selected_file(std::filesystem::path path, WhisperSlotLock slot) {
  // Captures handles and values rather than `this`, so the job can run on after the call has been
  // dropped.
  auto job = [api = api_, supported = supported_, path = std::move(path), slot = std::move(slot),
              ready = ready_](const std::atomic<bool>& abort) mutable {
    return prepare_model(*api, supported, std::move(path), std::move(slot), std::move(ready), abort);
  };
  auto working = run_worker<PreparedWhisperModel>(pool_, std::move(job));
  co_return co_await std::move(working);
}

std::optional<RetiredWhisperModel> LocalWhisperEngine::commit(PreparedWhisperModel prepared) {
  std::shared_ptr<WhisperModel> previous = std::exchange(prepared.slot.model(), std::move(prepared.model));
  // Set while the slot is still held, so whoever takes the slot next and finds a model also finds
  // the engine ready.
  prepared.ready->store(true);
  prepared.slot.release();
  if (!previous) return std::nullopt;
  return RetiredWhisperModel(std::move(previous), *pool_);
}

boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> LocalWhisperEngine::transcribe_checked(
    std::vector<std::int16_t> samples, std::string language) {
  std::optional<WhisperSlotLock> held = try_lock_slot();
  if (!held) co_return std::unexpected(kLocalEngineBusy);
  // Answers without queueing a job. The lock then moves into the job, so the model seen here is
  // still in the slot when the job runs.
  if (!held->model()) co_return std::unexpected(kChooseWhisper);
  auto job = [slot = std::move(*held), samples = std::move(samples),
              language = std::move(language)](const std::atomic<bool>& abort) mutable {
    return run_transcription(std::move(slot), std::move(samples), std::move(language), abort);
  };
  auto working = run_worker<std::string>(pool_, std::move(job));
  co_return co_await std::move(working);
}

}  // namespace vz::voice
