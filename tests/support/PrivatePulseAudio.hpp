#pragma once

// A PulseAudio server of the test's own, in a private runtime folder, with two null sinks
// ("headphones", a headphone device, and "speakers") and role-based corking (a "phone" stream
// corks the "music" streams of its sink). While it lives the process's (and its children's)
// PULSE_SERVER points at it; the headphones are the default sink.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunProgram.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {

class ChildProcess;

class PrivatePulseAudio {
 public:
  static constexpr const char* headphones = "headphones";
  static constexpr const char* speakers = "speakers";

  PrivatePulseAudio();
  ~PrivatePulseAudio();
  PrivatePulseAudio(const PrivatePulseAudio&) = delete;
  PrivatePulseAudio& operator=(const PrivatePulseAudio&) = delete;

  const std::string& server() const { return server_; }
  ProgramResult pactl(std::vector<std::string> arguments) const;
  // Another null sink with those sink properties ("device.form_factor=tv").
  void addSink(const std::string& name, const std::string& properties);
  // Unloads the null sink's module: the device goes away, and its streams move to another sink.
  void removeSink(const std::string& sink);
  // The sink that the streams of this process play on, one entry per stream.
  std::vector<std::string> sinksOfThisProcess() const;
  // Moves this process's streams to the sink, as a user would in the mixer.
  void moveStreamsOfThisProcess(const std::string& sink) const;
  // Plays a tone of that many seconds as a phone call, on the default sink; runs until it ends.
  std::unique_ptr<ChildProcess> startCall(double seconds) const;

 private:
  TempDir folder_;
  std::unique_ptr<ChildProcess> daemon_;
  std::string server_;
  std::vector<std::pair<std::string, std::string>> sinkModules_;  // sink name, module index
  std::optional<std::string> previous_;
};

}  // namespace ltv::test
