#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Json.hpp"
#include "platform/store/Record.hpp"

// Device-wide options; the store holds at most one. The texts are the web application's own.
struct DeviceSettings : ltv::store::StoredObject {
  bool disableAutoRewind = false;
  bool enableAltView = true;
  bool allowSeekingOnMediaControls = false;
  std::int64_t jumpBackwardsTime = 10;  // seconds
  std::int64_t jumpForwardTime = 10;    // seconds
  std::string lockOrientation = "NONE";
  std::string hapticFeedback = "LIGHT";
  std::string languageCode = "en-us";
  std::string downloadUsingCellular = "ALWAYS";
  std::string streamingUsingCellular = "ALWAYS";
  bool disableSleepTimerFadeOut = false;

  static const ltv::store::RecordType<DeviceSettings>& recordType();
};

// The eleven fields by name.
ltv::Json deviceSettingsToDictionary(const DeviceSettings& settings);
