#pragma once

#include "platform/store/Record.hpp"

// Playback options that outlive a session.
struct PlayerSettings : ltv::store::StoredObject {
  float playbackRate = 1.0f;
  bool chapterTrack = true;

  static const ltv::store::RecordType<PlayerSettings>& recordType();
};

// The last stored settings, made and stored with the defaults when there are none. When the store
// cannot be opened or written, the defaults unstored (after printing the error to the console):
// callers always get settings to read.
PlayerSettings getPlayerSettings();
