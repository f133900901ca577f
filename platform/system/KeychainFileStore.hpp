#pragma once

// The keychain where no Secret Service is at hand: one JSON file in the data folder, readable by
// its owner only. Every change writes a new file beside it and renames it into place, so a crash
// leaves either the old items or the new ones.

#include <filesystem>

#include "platform/system/Keychain.hpp"

namespace ltv::sys {

class KeychainFileStore final : public Keychain {
 public:
  static constexpr const char* fileName = "keychain.json";

  // The file follows the data folder, so a test that moves the folder moves the keychain with it.
  static std::filesystem::path file();

  KeychainStatus store(const std::string& service, const std::string& account, std::string_view secret) override;
  KeychainStatus find(const std::string& service, const std::string& account, std::string& secret) override;
  KeychainStatus remove(const std::string& service, const std::string& account) override;
  std::string_view backendName() const override { return "file store"; }
};

}  // namespace ltv::sys
