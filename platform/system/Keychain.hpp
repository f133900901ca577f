#pragma once

// The keychain: generic-password items, one per service and account. Two backends stand behind
// it: the Secret Service (through libsecret) when the session bus offers one, else a file store
// in the data folder. The process chooses once, on first use.

#include <memory>
#include <string>
#include <string_view>

namespace ltv::sys {

enum class KeychainStatus { success, itemNotFound, failed };

class Keychain {
 public:
  virtual ~Keychain() = default;

  // Adds the item, or replaces the account's earlier one in the same step: a failed store keeps
  // the old secret.
  virtual KeychainStatus store(const std::string& service, const std::string& account, std::string_view secret) = 0;
  // The item's bytes go into `secret` on success.
  virtual KeychainStatus find(const std::string& service, const std::string& account, std::string& secret) = 0;
  // itemNotFound when there was nothing to delete.
  virtual KeychainStatus remove(const std::string& service, const std::string& account) = 0;

  virtual std::string_view backendName() const = 0;
};

// The process's keychain, chosen on first use; the choice goes to the unified log.
std::shared_ptr<Keychain> keychain();
// Tests put their own in place; nullptr goes back to the process's choice.
void installKeychain(std::shared_ptr<Keychain> replacement);

}  // namespace ltv::sys
