#pragma once

#include <optional>
#include <string>

#include "platform/store/Record.hpp"

// What the server is told about the player: always "AVPlayer", the name its session API expects.
inline constexpr const char* kMediaPlayer = "AVPlayer";

// The device, sent with a session start. An absent value leaves its key out of the JSON form.
struct DeviceInfo {
  std::optional<std::string> deviceId;  // this application's identifier on this machine
  std::string manufacturer = "Apple";   // the value the server's device list expects
  std::optional<std::string> model;     // the hardware model
  std::optional<std::string> clientVersion;

  // The values of this machine and build, read now.
  static DeviceInfo current();

  bool operator==(const DeviceInfo&) const = default;
  static const ltv::store::RecordType<DeviceInfo>& recordType();
};
