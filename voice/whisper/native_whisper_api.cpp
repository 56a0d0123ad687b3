/*
 * Puts whisper.cpp's C handles behind the WhisperApi, WhisperModel and WhisperState interfaces.
 * Model bytes become a context, the context gives states, and a state is run over samples and then
 * read segment by segment. The model and state wrappers each free the handle they hold, and a
 * handle that could not be made becomes a null pointer, so no wrapper is built around null.
 */
#include "voice/whisper/native_whisper_api.hpp"

#include <mutex>

namespace vz::voice {

namespace {

// whisper.cpp's log callback while it is silenced: the lines would name the
// model's path and layout, which no log of ours shows.
void discard_log(ggml_log_level, const char*, void*) {}

// Owns the state but only borrows the context, so the model it came from must outlive it. Copying
// is deleted because two copies would free the same state.
class NativeWhisperState final : public WhisperState {
 public:
  NativeWhisperState(whisper_context* context, whisper_state* state) : context_(context), state_(state) {}
  NativeWhisperState(const NativeWhisperState&) = delete;
  NativeWhisperState& operator=(const NativeWhisperState&) = delete;
  ~NativeWhisperState() override { whisper_free_state(state_); }

  bool transcribe(const WhisperDecoding& decoding, std::span<const float> samples) override {
    const whisper_full_params params = native_decoding_params(decoding);
    // whisper.cpp returns 0 on success; every other code becomes false, without telling the kinds
    // of failure apart.
    return whisper_full_with_state(context_, state_, params, samples.data(), static_cast<int>(samples.size())) == 0;
  }
  int segment_count() const override { return whisper_full_n_segments_from_state(state_); }
  // The view points into the state's own memory, so copy the text before the next `transcribe` or
  // the end of the state.
  std::string_view segment_text(int index) const override {
    const char* text = whisper_full_get_segment_text_from_state(state_, index);
    return text == nullptr ? std::string_view() : std::string_view(text);
  }

 private:
  whisper_context* context_;
  whisper_state* state_;
};

class NativeWhisperModel final : public WhisperModel {
 public:
  explicit NativeWhisperModel(whisper_context* context) : context_(context) {}
  NativeWhisperModel(const NativeWhisperModel&) = delete;
  NativeWhisperModel& operator=(const NativeWhisperModel&) = delete;
  ~NativeWhisperModel() override { whisper_free(context_); }

  std::unique_ptr<WhisperState> new_state() override {
    whisper_state* state = whisper_init_state(context_);
    if (state == nullptr) return nullptr;
    return std::make_unique<NativeWhisperState>(context_, state);
  }

 private:
  whisper_context* context_;
};

class NativeWhisperApi final : public WhisperApi {
 public:
  // The log callback is global to the process, so it is set once, however many objects or threads
  // ask.
  void silence_logs() override {
    static std::once_flag silenced;
    std::call_once(silenced, [] { whisper_log_set(discard_log, nullptr); });
  }

  std::shared_ptr<WhisperModel> load(std::span<const char> bytes) override {
    // whisper.cpp only reads the buffer, though its parameter is not const.
    whisper_context* context = whisper_init_from_buffer_with_params_no_state(
        const_cast<char*>(bytes.data()), bytes.size(), native_context_params());
    if (context == nullptr) return nullptr;
    return std::make_shared<NativeWhisperModel>(context);
  }
};

}  // namespace

whisper_context_params native_context_params() {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  return params;
}

// The result points into `decoding`, at its language text and its abort flag, so `decoding` must
// outlive every use of it.
whisper_full_params native_decoding_params(const WhisperDecoding& decoding) {
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = decoding.threads;
  params.language = decoding.language ? decoding.language->c_str() : nullptr;
  // A null language already makes whisper.cpp detect it; setting this would make it stop after the
  // detection, without a transcript.
  params.detect_language = false;
  params.translate = false;
  params.no_context = true;
  params.no_timestamps = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.token_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  params.entropy_thold = 2.4f;
  params.logprob_thold = -1.0f;
  params.no_speech_thold = 0.6f;
  params.abort_callback = should_abort;
  params.abort_callback_user_data = const_cast<std::atomic<bool>*>(decoding.abort);
  return params;
}

std::shared_ptr<WhisperApi> native_whisper_api() { return std::make_shared<NativeWhisperApi>(); }

}  // namespace vz::voice
