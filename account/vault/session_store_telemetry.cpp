#include "account/vault/session_store_telemetry.hpp"

namespace vz::account {

std::string_view name(PersistenceStage stage) {
  switch (stage) {
    case PersistenceStage::RecordRead:
      return "record_read";
    case PersistenceStage::RecordDecode:
      return "record_decode";
    case PersistenceStage::RecordValidate:
      return "record_validate";
    case PersistenceStage::RecordEncode:
      return "record_encode";
    case PersistenceStage::RecordWrite:
      return "record_write";
    case PersistenceStage::FingerprintRead:
      return "fingerprint_read";
    case PersistenceStage::FingerprintWrite:
      return "fingerprint_write";
  }
  return "record_read";
}

}  // namespace vz::account
