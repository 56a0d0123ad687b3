#pragma once

// Chat follow-ups that settle a routine chat's run receipt when its turn
// ends, as the program's chat module does. Tests only.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "chat/routines/routine_turn_start.hpp"
#include "chat/service/chat_turn_follow_ups.hpp"
#include "persistence/persistence_service.hpp"

namespace vz::chat::testing {

class ReceiptFollowUps final : public ChatTurnFollowUps {
 public:
  explicit ReceiptFollowUps(persistence::PersistenceService persistence) : persistence_(std::move(persistence)) {}
  boost::asio::awaitable<void> turn_finished(FinishedChatTurn turn) override {
    co_await settle_routine_turn(persistence_, turn);
  }
  void pause_changed(ChatPauseTransition) override {}

 private:
  persistence::PersistenceService persistence_;
};

}  // namespace vz::chat::testing
