#pragma once

// The chat follow-up that settles a routine chat's run receipt when its
// turn ends (completed or failed); the turns of other chats pass by. The
// chat module runs it before the rest of a finished turn's follow-ups.

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "chat/service/chat_turn_follow_ups.hpp"
#include "persistence/persistence_service.hpp"
#include "routines/turns/routine_turn_start.hpp"

namespace vz::routines {

class RoutineReceipts final : public chat::ChatTurnFollowUps {
 public:
  explicit RoutineReceipts(persistence::PersistenceService persistence) : persistence_(std::move(persistence)) {}
  boost::asio::awaitable<void> turn_finished(chat::FinishedChatTurn turn) override {
    co_await settle_routine_turn(persistence_, turn);
  }
  void pause_changed(chat::ChatPauseTransition) override {}

 private:
  persistence::PersistenceService persistence_;
};

}  // namespace vz::routines
