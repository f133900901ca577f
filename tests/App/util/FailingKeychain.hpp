/*
 * Gives tests a keychain that reports failed for every store, find and remove call. It also gives
 * a guard that installs this keychain on construction and reinstalls the previous one on
 * destruction, so the failure is limited to one block.
 */
#pragma once

// A keychain that refuses every operation, put in place for as long as it lives.

#include "platform/system/Keychain.hpp"

namespace ltv::test {

class FailingKeychain final : public sys::Keychain {
 public:
  sys::KeychainStatus store(const std::string&, const std::string&, std::string_view) override {
    return sys::KeychainStatus::failed;
  }
  sys::KeychainStatus find(const std::string&, const std::string&, std::string&) override {
    return sys::KeychainStatus::failed;
  }
  sys::KeychainStatus remove(const std::string&, const std::string&) override { return sys::KeychainStatus::failed; }
  std::string_view backendName() const override { return "failing"; }
};

// Copying is deleted so that exactly one guard restores previous_. Nested guards must end in
// reverse order, or an older keychain returns too early.
class FailingKeychainInstalled {
 public:
  FailingKeychainInstalled() : previous_(sys::keychain()) { sys::installKeychain(std::make_shared<FailingKeychain>()); }
  ~FailingKeychainInstalled() { sys::installKeychain(previous_); }
  FailingKeychainInstalled(const FailingKeychainInstalled&) = delete;
  FailingKeychainInstalled& operator=(const FailingKeychainInstalled&) = delete;

 private:
  std::shared_ptr<sys::Keychain> previous_;
};

}  // namespace ltv::test
