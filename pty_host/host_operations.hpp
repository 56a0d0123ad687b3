#pragma once

// The fourteen operations of the terminal host, carried out on the host's
// registry for one control client (the contract of each is in
// libs/pty_host/protocol/host_contract.hpp), and the ways a session is ended.
//
// Operations run concurrently, one task per request; none holds a table
// lock across a wait, and none ends the connection or the host on failure.

#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "libs/pty_host/protocol/host_contract.hpp"
#include "pty_host/client_queue.hpp"
#include "pty_host/host.hpp"

namespace vz::pty_host {

// What becomes of a session's saved history when it is ended.
enum class HistoryOnEnd {
  Delete,  // a kill asked for by a client: the history goes with the session
  Finish,  // the host itself is told to stop: the history is kept, with its end
};

// Ends one session and removes it from the table. Kills of one session run
// one after the other; a session gone or replaced meanwhile succeeds
// untouched; a failed terminate leaves the session in the table.
boost::asio::awaitable<pty::HostResult<void>> end_session(Host& host, core::Uuid id, HistoryOnEnd history);

// Ends every session in turn; not_found is ignored, the last other error is
// answered once all were tried.
boost::asio::awaitable<pty::HostResult<void>> end_all_sessions(Host& host, HistoryOnEnd history);

class HostOperations final : public pty::HostCallContract {
 public:
  HostOperations(std::shared_ptr<Host> host, std::shared_ptr<Client> client)
      : host_(std::move(host)), client_(std::move(client)) {}

  boost::asio::awaitable<pty::HostResult<pty::Created>> create(std::uint64_t client_id, pty::CreateArgs args) override;
  boost::asio::awaitable<pty::HostResult<pty::Snapshot>> attach(std::uint64_t client_id, pty::AttachArgs args) override;
  boost::asio::awaitable<pty::HostResult<void>> write(pty::WriteArgs args) override;
  boost::asio::awaitable<pty::HostResult<void>> resize(pty::ResizeArgs args) override;
  boost::asio::awaitable<pty::HostResult<void>> kill(pty::SessionRef args) override;
  boost::asio::awaitable<pty::HostResult<void>> kill_all() override;
  boost::asio::awaitable<std::vector<pty::SessionInfo>> list() override;
  boost::asio::awaitable<pty::HostResult<pty::Snapshot>> get_snapshot(pty::SnapshotArgs args) override;
  boost::asio::awaitable<pty::HostStatus> status() override;
  boost::asio::awaitable<pty::HostResult<void>> detach(std::uint64_t client_id, pty::DetachArgs args) override;
  boost::asio::awaitable<bool> shutdown_if_idle() override;
  boost::asio::awaitable<void> set_persistence(pty::PersistenceArgs args) override;
  boost::asio::awaitable<pty::HostResult<void>> hook_reply(pty::HookReplyArgs args) override;
  boost::asio::awaitable<pty::HostResult<std::vector<pty::RetainedHook>>> take_retained_hooks(
      pty::SessionRef args) override;

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<Client> client_;
};

// Carries a session's terminal output into it until the exit (or the end
// of the channel); started once per session by create. A native terminal
// hands small output over on its reading thread, with no queue between.
// Waits on `blocking` for the screen model when it falls too far behind.
boost::asio::awaitable<void> pump(std::shared_ptr<Session> session, std::unique_ptr<pty::TerminalOutputReceiver> output,
                                  core::BlockingPool& blocking);

// Drops the saved scrollback of every session and stored history folder,
// keeping each meta.json.
boost::asio::awaitable<void> purge_scrollback(Host& host);

}  // namespace vz::pty_host
