/*
 * Keeps the bundle identifier, the short version and the machine-id path in function-local statics
 * behind one mutex, so the setters can replace them at run time. The vendor identifier reads a
 * 32-hex-digit machine id, keys an HMAC-SHA256 with it over the bundle identifier, and formats the
 * first 16 bytes as a version-4 UUID. Each result is cached per pair of path and bundle
 * identifier. The machine model comes from uname and is kept only when it is valid UTF-8.
 */
#include "platform/system/ApplicationServices.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/utsname.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/foundation/Utf8.hpp"
#include "platform/modules/OnDemandModule.hpp"

namespace ltv::sys {
namespace {

std::mutex mutex;

// An empty build-time text gives none instead of an empty string.
std::optional<std::string> nonEmpty(const char* text) {
  return *text ? std::optional<std::string>(text) : std::nullopt;
}

// The static is initialised on first use; every read and write goes through the mutex held by the
// public functions.
std::optional<std::string>& identifier() {
  static std::optional<std::string> value = nonEmpty(LTV_BUNDLE_IDENTIFIER);
  return value;
}

std::optional<std::string>& shortVersion() {
  static std::optional<std::string> value = nonEmpty(LTV_CLIENT_VERSION);
  return value;
}

std::filesystem::path& machineIdFile() {
  static std::filesystem::path path = "/etc/machine-id";
  return path;
}

// The machine id as the file holds it: 32 hexadecimal digits on the first line.
std::optional<std::string> readMachineId(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  // A missing file, an empty file or a first line of any other length gives none; getline has
  // already dropped the line break.
  if (!in || !std::getline(in, line) || line.size() != 32) return std::nullopt;
  for (char c : line)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  return line;
}

// An HMAC keyed by the machine id over the bundle identifier, shaped as a version-4 UUID.
std::string derivedUuid(const std::string& machineId, const std::string& bundle) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // libcrypto, loaded with the first id asked for: a start asks for none.
  static const auto hmac = modules::libraryFunction<decltype(&::HMAC)>("libcrypto.so.3", "HMAC");
  static const auto sha256 = modules::libraryFunction<decltype(&::EVP_sha256)>("libcrypto.so.3", "EVP_sha256");
  // HMAC-SHA256 writes 32 bytes into mac, and only the first 16 are used, which is exactly a
  // UUID's 128 bits.
  hmac(sha256(), machineId.data(), static_cast<int>(machineId.size()),
       reinterpret_cast<const unsigned char*>(bundle.data()), bundle.size(), mac, &length);
  static const char hex[] = "0123456789ABCDEF";
  std::string digits;
  // Each byte becomes two uppercase hex digits, high nibble first: 0x4F gives "4F", so 16 bytes
  // give 32 digits.
  for (unsigned int i = 0; i < 16; ++i) {
    digits += hex[mac[i] >> 4];
    digits += hex[mac[i] & 15];
  }
  // Digit 12 is the UUID's version nibble.
  digits[12] = '4';
  static const char variant[] = "89AB";
  // The low two bits of digit 16 pick one of 8, 9, A or B, which sets the variant bits to binary
  // 10: an 'E' (14, low bits 2) becomes 'A'.
  digits[16] = variant[std::stoi(digits.substr(16, 1), nullptr, 16) & 3];
  // The 32 digits are split 8-4-4-4-12 and joined with hyphens into the 36-character UUID text.
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20, 12);
}

}  // namespace

std::optional<std::string> bundleIdentifier() {
  std::lock_guard lock(mutex);
  return identifier();
}

void setBundleIdentifier(std::optional<std::string> value) {
  std::lock_guard lock(mutex);
  identifier() = std::move(value);
}

std::optional<std::string> bundleShortVersion() {
  std::lock_guard lock(mutex);
  return shortVersion();
}

void setBundleShortVersion(std::optional<std::string> value) {
  std::lock_guard lock(mutex);
  shortVersion() = std::move(value);
}

std::optional<std::string> vendorIdentifier() {
  std::filesystem::path path;
  std::string bundle;
  {
    std::lock_guard lock(mutex);
    // Copies are taken under the settings mutex, so the file read and the HMAC below do not hold
    // it.
    path = machineIdFile();
    // Without a bundle identifier, the derivation runs over an empty bundle text.
    bundle = identifier().value_or("");
  }
  // Derived once per machine-id file and application: every payload to the server carries it.
  static std::mutex cacheMutex;
  static std::map<std::pair<std::filesystem::path, std::string>, std::string> derived;
  std::lock_guard lock(cacheMutex);
  if (auto known = derived.find({path, bundle}); known != derived.end()) return known->second;
  auto machineId = readMachineId(path);
  if (!machineId) return std::nullopt;  // looked for again next time: the file may yet appear
  // emplace returns the new entry, and its string is returned as a copy.
  return derived.emplace(std::pair{path, bundle}, derivedUuid(*machineId, bundle)).first->second;
}

void setMachineIdFile(std::filesystem::path path) {
  std::lock_guard lock(mutex);
  machineIdFile() = std::move(path);
}

std::optional<std::string> machineModel() {
  struct utsname name;
  std::memset(&name, 0, sizeof name);
  if (::uname(&name) != 0) return std::nullopt;
  const char* machine = name.machine;
  // Machine text that is not valid UTF-8 gives none instead of passing raw bytes on.
  if (!isUtf8(machine)) return std::nullopt;
  return std::string(machine);
}

}  // namespace ltv::sys
