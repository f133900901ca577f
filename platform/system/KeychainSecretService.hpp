#pragma once

// The keychain on the desktop's Secret Service (through libsecret), reached over the session bus.
// Items carry the attributes "service" and "account"; `secret-tool lookup service S account A`
// finds them. Every call is bounded in time: a service that does not answer, or that waits on a
// prompt nobody can see, makes the call fail instead of hanging the program.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/system/Keychain.hpp"

namespace ltv::sys {

class KeychainSecretService final : public Keychain {
 public:
  static constexpr std::chrono::milliseconds connectTimeout{10'000};
  static constexpr std::chrono::milliseconds callTimeout{5'000};

  // None, with the reason in `unavailable`, when no session bus is known (nothing is started to
  // find one), when it offers no Secret Service that answers in time, or when the service has no
  // unlocked default collection, where the items go.
  static std::shared_ptr<KeychainSecretService> connect(std::string& unavailable);
  ~KeychainSecretService() override;

  KeychainStatus store(const std::string& service, const std::string& account, std::string_view secret) override;
  KeychainStatus find(const std::string& service, const std::string& account, std::string& secret) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  std::string_view backendName() const override { return "Secret Service"; }

  struct Session;
  explicit KeychainSecretService(std::unique_ptr<Session> session);

 private:
  std::mutex mutex_;
  std::unique_ptr<Session> session_;
};

}  // namespace ltv::sys
