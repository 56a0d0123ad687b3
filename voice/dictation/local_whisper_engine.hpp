#pragma once

// The on-device engine: one Whisper model, picked by the user, verified,
// loaded once and kept for the rest of the process ("for this app
// session"); nothing stores the choice, so after a restart the engine is
// empty again.
//
// The slot holds the loaded model. It is the engine's one lock, and nobody
// ever waits for it: a transcription or a model preparation tries it and
// holds it for its whole run on the blocking pool, and everyone else finds
// the engine busy meanwhile. The ready flag goes to true with the first
// committed model and never back.
//
// Only one model is accepted: "ggml-large-v3-turbo-q5_0.bin", of exactly
// 574,041,195 bytes with a fixed SHA-256. The file is read without
// following a link at its own name (its folder may be reached through
// links), and its digest is checked before whisper.cpp sees a byte.
//
// A worker (a preparation or a transcription) runs on the blocking pool with
// an abort flag of its own, raised when its caller stops waiting, however
// that happens. It stops at its next checkpoint, or inside whisper.cpp
// through the abort callback, and keeps the slot until it returns.
//
// Any thread; shared by handle.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "domain/app_error.hpp"
#include "libs/core/async/blocking_pool.hpp"
#include "voice/dictation/local_speech_engine.hpp"
#include "voice/dictation/whisper_api.hpp"

namespace vz::voice {

inline constexpr domain::StaticSentence kChooseOriginalModel =
    "Choose the original ggml-large-v3-turbo-q5_0.bin model. Its size and integrity must match the supported "
    "version.";
inline constexpr domain::StaticSentence kModelLoadFailed =
    "The verified Whisper model could not load. Check available memory and try again.";
inline constexpr domain::StaticSentence kLocalCancelled = "The local speech operation was cancelled.";
inline constexpr domain::StaticSentence kLocalFailed =
    "Local speech recognition failed. Try again with a shorter recording.";

inline constexpr std::size_t kMaxLocalTranscriptBytes = 32'768;
inline constexpr int kMaxWhisperThreads = 8;

// The one model the engine accepts.
struct SupportedWhisperModel {
  std::string_view name;
  std::size_t size = 0;
  std::string_view digest;  // SHA-256, 64 lower-case hexadecimal digits
};
inline constexpr SupportedWhisperModel kSupportedWhisperModel{
    .name = "ggml-large-v3-turbo-q5_0.bin",
    .size = 574'041'195,
    .digest = "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"};

// A count that differs from `expected_length` fails without hashing;
// otherwise the digest of all bytes must be `expected_digest`.
std::expected<void, domain::StaticSentence> verify_model(std::string_view bytes, std::size_t expected_length,
                                                         std::string_view expected_digest);

// The threads of a transcription: the hardware threads this process may run
// on, at most 8; 2 when that is unknown.
int whisper_threads();

// The language whisper.cpp is asked for: none for "auto" (it detects one),
// "zh" for "zh-Hant", else the tag as it is.
std::optional<std::string> whisper_language(std::string_view tag);

// The slot's content and whether someone holds it.
struct WhisperSlot {
  std::atomic<bool> held = false;
  // Read and written only by the holder of the lock.
  std::shared_ptr<WhisperModel> model;
};

// The slot, held; let go when destroyed. Move-only; may be let go on
// another thread than the one that took it.
class WhisperSlotLock {
 public:
  // None when someone holds the slot.
  static std::optional<WhisperSlotLock> try_take(std::shared_ptr<WhisperSlot> slot);
  WhisperSlotLock(WhisperSlotLock&& other) noexcept : slot_(std::move(other.slot_)) {}
  WhisperSlotLock& operator=(WhisperSlotLock&& other) noexcept;
  WhisperSlotLock(const WhisperSlotLock&) = delete;
  WhisperSlotLock& operator=(const WhisperSlotLock&) = delete;
  ~WhisperSlotLock() { release(); }

  std::shared_ptr<WhisperModel>& model() { return slot_->model; }
  void release();

 private:
  explicit WhisperSlotLock(std::shared_ptr<WhisperSlot> slot) : slot_(std::move(slot)) {}
  std::shared_ptr<WhisperSlot> slot_;
};

// A model read, verified and loaded, with the slot still held: installed by
// the commit, or dropped (the slot keeps what it had).
struct PreparedWhisperModel {
  WhisperSlotLock slot;
  std::shared_ptr<WhisperModel> model;
  std::shared_ptr<std::atomic<bool>> ready;
};

// The model a commit took out of the slot; `release` frees it on the
// blocking pool.
class RetiredWhisperModel {
 public:
  RetiredWhisperModel(std::shared_ptr<WhisperModel> model, core::BlockingPool& pool)
      : model_(std::move(model)), pool_(&pool) {}
  boost::asio::awaitable<void> release();

 private:
  std::shared_ptr<WhisperModel> model_;
  core::BlockingPool* pool_;
};

class LocalWhisperEngine final : public LocalSpeechEngine {
 public:
  // `pool` must outlive the engine and every worker it starts.
  LocalWhisperEngine(std::shared_ptr<WhisperApi> api, core::BlockingPool& pool);
  // Another supported model. Defined in test builds only.
  LocalWhisperEngine(std::shared_ptr<WhisperApi> api, core::BlockingPool& pool, SupportedWhisperModel supported);

  bool model_ready() const override { return ready_->load(); }
  LocalEngineSlot probe_slot() override;
  std::optional<WhisperSlotLock> try_lock_slot() { return WhisperSlotLock::try_take(slot_); }

  // Reads, verifies and loads the file at `path` on the blocking pool,
  // holding `slot`; on failure the slot goes back unchanged.
  boost::asio::awaitable<std::expected<PreparedWhisperModel, domain::StaticSentence>> prepare_selected_file(
      std::filesystem::path path, WhisperSlotLock slot);
  // Puts the prepared model into the slot, sets the ready flag and lets the
  // slot go: the model it replaced, if any.
  std::optional<RetiredWhisperModel> commit(PreparedWhisperModel prepared);

 protected:
  boost::asio::awaitable<std::expected<std::string, domain::StaticSentence>> transcribe_checked(
      std::vector<std::int16_t> samples, std::string language) override;

 private:
  std::shared_ptr<WhisperApi> api_;
  core::BlockingPool* pool_;
  SupportedWhisperModel supported_ = kSupportedWhisperModel;
  std::shared_ptr<WhisperSlot> slot_ = std::make_shared<WhisperSlot>();
  std::shared_ptr<std::atomic<bool>> ready_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace vz::voice
