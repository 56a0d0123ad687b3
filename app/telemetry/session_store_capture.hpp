#pragma once

// The sign-in session store's failures, reported through the capture
// operations: the port the account module is given for them. Any thread.

#include <memory>

#include "account/vault/session_store_telemetry.hpp"
#include "app/telemetry/capture.hpp"

namespace vz::app::telemetry {

class SessionStoreCapture final : public account::SessionStoreTelemetry {
 public:
  explicit SessionStoreCapture(std::shared_ptr<FailureCapture> engine) : engine_(std::move(engine)) {}

  void persistence_failure(account::PersistenceStage stage) override;
  void persistence_recovered(account::PersistenceStage stage) override;
  void persistence_session_only(account::PersistenceStage stage) override;

 private:
  std::shared_ptr<FailureCapture> engine_;
};

}  // namespace vz::app::telemetry
