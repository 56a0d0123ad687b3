#pragma once

// The application's one native picker at a time: every command that opens a
// file or folder picker takes the gate's single permit without waiting,
// answers "Finish the open picker first." when another holds it, and holds
// it until it answers. The composition root registers the one gate.
//
// Any thread.

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "domain/app_error.hpp"

namespace vz::platform {

inline constexpr domain::CommandError kPickerBusy{"invalid_request", "Finish the open picker first."};

struct PickerGate {
  std::atomic<bool> open{false};
};

// The gate's permit, given back when destroyed (also when the window
// abandons the call, which drops the body's frame). Move-only.
class PickerPermit {
 public:
  // None when another picker holds the permit.
  static std::optional<PickerPermit> try_take(std::shared_ptr<PickerGate> gate) {
    if (gate->open.exchange(true)) return std::nullopt;
    return PickerPermit(std::move(gate));
  }
  PickerPermit(PickerPermit&& other) noexcept : gate_(std::move(other.gate_)) {}
  PickerPermit(const PickerPermit&) = delete;
  PickerPermit& operator=(const PickerPermit&) = delete;
  PickerPermit& operator=(PickerPermit&&) = delete;
  ~PickerPermit() {
    if (gate_) gate_->open.store(false);
  }

 private:
  explicit PickerPermit(std::shared_ptr<PickerGate> gate) : gate_(std::move(gate)) {}
  std::shared_ptr<PickerGate> gate_;
};

}  // namespace vz::platform
