// ScopedSettings: settings changed for one scope (a test, a fixture) and put
// back as they were when it ends.
//
//   constants::ScopedSettings settings;
//   settings.Set(constants::JWT_TYPE, "RS256");
//   settings.Set(constants::KeyvaneURL, constants::SetKeyvaneURL, "https://a.example");
//
// Set remembers the value in force before its first change of that setting
// and assigns the new one; the destructor restores every remembered value, the
// latest change first. Any assignable setting works, so a new setting needs no
// registration here. Like the settings themselves, not for use while other
// threads read them.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace keyvane::constants {

class ScopedSettings {
 public:
  ScopedSettings() = default;
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;
  ~ScopedSettings() { Restore(); }

  template <class T, class V>
  void Set(T& setting, V&& value) {
    restore_.emplace_back([&setting, old = setting]() mutable { setting = std::move(old); });
    setting = std::forward<V>(value);
  }

  // A setting read and written through functions (KEYVANE_URL).
  template <class Get, class Put, class V>
  void Set(Get get, Put put, V&& value) {
    restore_.emplace_back([put, old = get()]() mutable { put(std::move(old)); });
    put(std::forward<V>(value));
  }

  // Puts back every value remembered so far (also done on destruction).
  void Restore() {
    while (!restore_.empty()) {
      restore_.back()();
      restore_.pop_back();
    }
  }

 private:
  std::vector<std::function<void()>> restore_;
};

}  // namespace keyvane::constants
