#include "app/telemetry/session_store_capture.hpp"

namespace vz::app::telemetry {

void SessionStoreCapture::persistence_failure(account::PersistenceStage stage) {
  capture_auth_persistence_failure(*engine_, stage);
}

void SessionStoreCapture::persistence_recovered(account::PersistenceStage stage) {
  capture_auth_persistence_recovered(*engine_, stage);
}

void SessionStoreCapture::persistence_session_only(account::PersistenceStage stage) {
  capture_auth_persistence_session_only(*engine_, stage);
}

}  // namespace vz::app::telemetry
