#pragma once

// Stored sessions' JSON forms written from the text of their bodies, for the upload of every
// stored session: the text that encoding the session read from the body gives, without reading
// the session whole.

#include <string>

#include "platform/store/BodyMembers.hpp"
#include "platform/store/Store.hpp"

class PlaybackSessionJsonText {
 public:
  // Links are read from the store; the device is taken once, for every session written.
  explicit PlaybackSessionJsonText(ltv::store::Store& store);

  // Appends the JSON form of the session stored with these members (of a body the store wrote).
  // Values whose stored text is their JSON text are copied; embedded records, links, numbers that
  // are not finite and properties the body lacks go through their field's coding. Throws
  // EncodeError where encoding the record would fail.
  void append(const ltv::store::BodyMembers& members, std::string& out) const;

 private:
  ltv::store::Store& store_;
  std::string deviceInfo_;
};
