#pragma once

// A sound server of the test's own, in a private runtime folder, with two null sinks
// ("headphones", a headphone device, and "speakers"): PulseAudio with role-based corking (a
// "phone" stream corks the "music" streams of its sink), or, when LTV_SOUND_SERVER is "pipewire",
// PipeWire with WirePlumber and its pulse server, which cork nothing (WirePlumber on a bus of its
// own, watching no device of the machine). While it lives the process's (and its children's)
// PULSE_SERVER points at it; the headphones are the default sink.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/RunProgram.hpp"
#include "tests/support/TempDir.hpp"

namespace ltv::test {

class ChildProcess;

class PrivateSoundServer {
 public:
  static constexpr const char* headphones = "headphones";
  static constexpr const char* speakers = "speakers";
  enum class Kind { pulseAudio, pipeWire };

  PrivateSoundServer();
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // The one LTV_SOUND_SERVER chooses.
  static Kind chosenKind();
  Kind kind() const { return kind_; }
  const std::string& server() const { return server_; }
  ProgramResult pactl(std::vector<std::string> arguments) const;
  // Another null sink with those sink properties ("device.form_factor=tv").
  void addSink(const std::string& name, const std::string& properties);
  // Unloads the null sink's module: the device goes away, and its streams move to another sink.
  void removeSink(const std::string& sink);
  // The sink that the streams of this process play on, one entry per stream.
  std::vector<std::string> sinksOfThisProcess() const;
  // Moves this process's streams to the sink, as a user would in the mixer, and waits until they
  // are there.
  void moveStreamsOfThisProcess(const std::string& sink) const;
  // Plays a tone of that many seconds as a phone call, on the default sink; runs until it ends.
  std::unique_ptr<ChildProcess> startCall(double seconds) const;

 private:
  void startPulseAudio();
  void startPipeWire();
  std::unique_ptr<ChildProcess> startDaemon(std::vector<std::string> command) const;

  const Kind kind_;
  TempDir folder_;
  std::vector<std::unique_ptr<ChildProcess>> daemons_;  // stopped last to first
  std::string server_;
  std::vector<std::pair<std::string, std::string>> sinkModules_;  // sink name, module index
  std::optional<std::string> previous_;
};

}  // namespace ltv::test
