#pragma once

// A running program bound to its life (program_attachments.hpp): the life,
// with the account lease it holds, ends when the program has exited or
// when ending its process tree succeeded, never before. A failed end keeps
// it, as the program may still run; whoever reads the program's output
// then hands the rest of it to `hold_until_exited`, which ends the life
// with the exit.
//
// The wrapper passes every operation to the program unchanged and takes no
// part in its output: its reader says when the exit came (`exited`). Any
// task of the runtime; `exited` and a successful end may race, and the life
// ends once. A wrapper dropped with its life still open releases what the
// life holds.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "agents/process/program_attachments.hpp"
#include "agents/process/provider_process.hpp"
#include "libs/core/async/set_once.hpp"

namespace vz::agents {

class LifeBoundProcess final : public ProviderProcess {
 public:
  LifeBoundProcess(std::shared_ptr<ProviderProcess> inner, ProgramLife life)
      : inner_(std::move(inner)), life_(std::move(life)) {}

  // The program has exited (its exit code when it left one), or was found
  // gone: its life ends. Later calls change nothing.
  void exited(std::optional<std::int32_t> exit_code);
  bool life_ended() const { return ended_.has_value(); }
  // Until the life has ended.
  boost::asio::awaitable<void> wait_life_ended();

  core::Uuid id() const override { return inner_->id(); }
  boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output() override { return inner_->take_output(); }
  boost::asio::awaitable<std::optional<ProviderOutputReceiver>> take_output_on(
      boost::asio::any_io_executor executor) override {
    return inner_->take_output_on(std::move(executor));
  }
  boost::asio::awaitable<ProviderResult> write_ndjson_frame(std::string frame) override {
    return inner_->write_ndjson_frame(std::move(frame));
  }
  std::optional<ProviderResult> write_ndjson_frame_now(const std::string& frame) override {
    return inner_->write_ndjson_frame_now(frame);
  }
  boost::asio::awaitable<ProviderResult> write_stdin_chunk(std::string chunk) override {
    return inner_->write_stdin_chunk(std::move(chunk));
  }
  boost::asio::awaitable<ProviderResult> close_stdin() override { return inner_->close_stdin(); }
  boost::asio::awaitable<ProviderResult> interrupt() override { return inner_->interrupt(); }
  // The program's end; when it succeeds the life ends with it.
  boost::asio::awaitable<ProviderResult> terminate_process_tree() override;
  std::optional<std::int32_t> session_leader() const override { return inner_->session_leader(); }

 private:
  std::shared_ptr<ProviderProcess> inner_;
  std::mutex mutex_;
  ProgramLife life_;  // guarded by mutex_
  core::SetOnce<bool> ended_;
};

// Reads what is left of `output` (dropping it, unseen by its watch) until
// the program's exit event or the end of the stream, and ends `process`'s life with it; at
// once when the life has ended already, or as soon as it ends otherwise (a
// later successful end of the tree).
boost::asio::awaitable<void> hold_until_exited(std::shared_ptr<LifeBoundProcess> process,
                                               ProviderOutputReceiver output);

}  // namespace vz::agents
