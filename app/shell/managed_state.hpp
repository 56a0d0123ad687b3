#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <typeindex>

// The shell's shared state: one value per type, handed to every command and
// handler that asks for it. Registering a type that is already registered
// keeps the first value. Any thread; the map lives as long as the shell.
namespace vz::app::shell {

class ManagedState {
 public:
  // Returns whether this call registered the value (false: the type was
  // already registered and `value` is dropped).
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }

  // The registered value, or nullptr while the type is not registered.
  template <typename T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace vz::app::shell
