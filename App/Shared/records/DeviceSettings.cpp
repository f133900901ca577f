/*
 * Describes the device settings to the store as a stored object, and turns them into a JSON
 * dictionary for the web application. Both lists carry the same eleven keys in the same order,
 * each named after its member, so a new setting must be added to the struct, to recordType and to
 * deviceSettingsToDictionary.
 */
#include "App/Shared/records/DeviceSettings.hpp"

#include "platform/store/Fields.hpp"

using namespace ltv::store;

const RecordType<DeviceSettings>& DeviceSettings::recordType() {
  // Every member is registered with stored(), with no Required or Tolerant coding, unlike the
  // field() entries of the embedded records.
  static const RecordType<DeviceSettings> type{
      "DeviceSettings",
      Kind::Stored,
      {
          stored("disableAutoRewind", &DeviceSettings::disableAutoRewind),
          stored("enableAltView", &DeviceSettings::enableAltView),
          stored("allowSeekingOnMediaControls", &DeviceSettings::allowSeekingOnMediaControls),
          stored("jumpBackwardsTime", &DeviceSettings::jumpBackwardsTime),
          stored("jumpForwardTime", &DeviceSettings::jumpForwardTime),
          stored("lockOrientation", &DeviceSettings::lockOrientation),
          stored("hapticFeedback", &DeviceSettings::hapticFeedback),
          stored("languageCode", &DeviceSettings::languageCode),
          stored("downloadUsingCellular", &DeviceSettings::downloadUsingCellular),
          stored("streamingUsingCellular", &DeviceSettings::streamingUsingCellular),
          stored("disableSleepTimerFadeOut", &DeviceSettings::disableSleepTimerFadeOut),
      }};
  return type;
}

// Builds the dictionary from the values passed in and reads nothing from the store, so the caller
// supplies the settings it already holds.
ltv::Json deviceSettingsToDictionary(const DeviceSettings& settings) {
  return {
      {"disableAutoRewind", settings.disableAutoRewind},
      {"enableAltView", settings.enableAltView},
      {"allowSeekingOnMediaControls", settings.allowSeekingOnMediaControls},
      {"jumpBackwardsTime", settings.jumpBackwardsTime},
      {"jumpForwardTime", settings.jumpForwardTime},
      {"lockOrientation", settings.lockOrientation},
      {"hapticFeedback", settings.hapticFeedback},
      {"languageCode", settings.languageCode},
      {"downloadUsingCellular", settings.downloadUsingCellular},
      {"streamingUsingCellular", settings.streamingUsingCellular},
      {"disableSleepTimerFadeOut", settings.disableSleepTimerFadeOut},
  };
}
