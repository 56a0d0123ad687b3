#include "app/telemetry/session_store_capture.hpp"

namespace vz::app::telemetry {
namespace {

StoredSessionOperation operation_of(account::PersistenceStage stage) {
  using account::PersistenceStage;
  switch (stage) {
    case PersistenceStage::RecordRead:
      return StoredSessionOperation::RecordRead;
    case PersistenceStage::RecordDecode:
      return StoredSessionOperation::RecordDecode;
    case PersistenceStage::RecordValidate:
      return StoredSessionOperation::RecordValidate;
    case PersistenceStage::RecordEncode:
      return StoredSessionOperation::RecordEncode;
    case PersistenceStage::RecordWrite:
      return StoredSessionOperation::RecordWrite;
    case PersistenceStage::FingerprintRead:
      return StoredSessionOperation::FingerprintRead;
    case PersistenceStage::FingerprintWrite:
      return StoredSessionOperation::FingerprintWrite;
  }
  return StoredSessionOperation::RecordRead;
}

}  // namespace

void SessionStoreCapture::persistence_failure(account::PersistenceStage stage) {
  capture_auth_persistence_failure(*engine_, operation_of(stage));
}

void SessionStoreCapture::persistence_recovered(account::PersistenceStage stage) {
  capture_auth_persistence_recovered(*engine_, operation_of(stage));
}

void SessionStoreCapture::persistence_session_only(account::PersistenceStage stage) {
  capture_auth_persistence_session_only(*engine_, operation_of(stage));
}

}  // namespace vz::app::telemetry
