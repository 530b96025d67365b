#pragma once
// The application's managed state: one value per type, registered once and
// shared for the rest of the process. Commands and scheme handlers look their
// state up by type from any thread.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>

namespace webview {

struct StateError {
  std::string message;
};

class StateRegistry {
 public:
  // Refuses a second value of the same type; the registered one stays.
  template <class T>
  std::expected<void, StateError> manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = values_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value)));
    if (!inserted) {
      return std::unexpected(StateError{std::string("state of type `") + typeid(T).name() + "` is already managed"});
    }
    return {};
  }

  // nullptr when no value of this type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace webview
