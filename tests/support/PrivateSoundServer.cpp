/*
 * Starts a private sound server chosen by LTV_SOUND_SERVER, either PulseAudio or PipeWire with
 * WirePlumber and pipewire-pulse, and drives both kinds through pactl over the pulse protocol.
 * Each daemon runs under privateEnvironment's home and runtime folders. daemons_ keeps them in
 * start order, and the destructor pops them last to first. The constructor exports PULSE_SERVER,
 * waits for the server to answer, adds the two null sinks, and then sets the default sink
 * repeatedly until it reads back as headphones. Stream lookups parse `pactl list sink-inputs` and
 * keep only this process's streams.
 */
#include "tests/support/PrivateSoundServer.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

namespace {

// What the daemons read: their own home, runtime and configuration folders, so nothing of the
// machine's own sound setup is read or touched.
std::vector<std::string> privateEnvironment(const TempDir& folder) {
  // A command prefix for env: it clears the listed variables and sets the private folders, and
  // startDaemon appends the real command after it.
  return {"/usr/bin/env",
          "-u",
          "DBUS_SESSION_BUS_ADDRESS",
          "-u",
          "DBUS_SYSTEM_BUS_ADDRESS",
          "-u",
          "PULSE_SERVER",
          "-u",
          "DISPLAY",
          "-u",
          "PIPEWIRE_REMOTE",
          "-u",
          "PIPEWIRE_RUNTIME_DIR",
          "HOME=" + (folder / "home").string(),
          "XDG_RUNTIME_DIR=" + folder.path().string(),
          "XDG_CONFIG_HOME=" + (folder / "home" / ".config").string(),
          "XDG_STATE_HOME=" + (folder / "home" / ".state").string(),
          "XDG_DATA_HOME=" + (folder / "home" / ".data").string()};
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
  // Creates the parent folders first, because the WirePlumber configuration paths do not exist
  // yet.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

PrivateSoundServer::Kind PrivateSoundServer::chosenKind() {
  const char* chosen = std::getenv("LTV_SOUND_SERVER");
  // An unset variable, or any value other than "pipewire", selects PulseAudio.
  return chosen && std::string(chosen) == "pipewire" ? Kind::pipeWire : Kind::pulseAudio;
}

PrivateSoundServer::PrivateSoundServer() : kind_(chosenKind()) {
  std::filesystem::create_directories(folder_ / "home");
  if (kind_ == Kind::pulseAudio) startPulseAudio();
  else startPipeWire();
  if (const char* before = std::getenv("PULSE_SERVER")) previous_ = before;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  // One deadline covers both waits, so the whole startup gets patience in total rather than per
  // step.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  auto waitFor = [&](const char* what, const std::function<bool()>& ready) {
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::string errors;
        // Collects the standard error of every daemon, because any one of them may be the one that
        // failed.
        for (const auto& daemon : daemons_) errors += daemon->standardError();
        throw std::runtime_error(std::string("the sound server did not ") + what + ": " + errors);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  waitFor("start", [&] { return pactl({"info"}).succeeded(); });
  addSink(headphones, "device.form_factor=headphone");
  addSink(speakers, "device.form_factor=speaker");
  // PipeWire's session manager takes the choice once it runs.
  waitFor("take the default sink", [&] {
    // Set again on each look, because the session manager can replace the choice after it has been
    // made.
    pactl({"set-default-sink", headphones});
    return outputOf({"pactl", "--server=" + server_, "get-default-sink"}) == headphones;
  });
}

std::unique_ptr<ChildProcess> PrivateSoundServer::startDaemon(std::vector<std::string> command) const {
  auto argv = privateEnvironment(folder_);
  argv.insert(argv.end(), command.begin(), command.end());
  return std::make_unique<ChildProcess>(argv);
}

void PrivateSoundServer::startPulseAudio() {
  const auto socket = folder_ / "native";
  server_ = "unix:" + socket.string();
  daemons_.push_back(startDaemon(
      {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
       "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "--load=module-role-cork"}));
}

void PrivateSoundServer::startPipeWire() {
  // The pulse-protocol socket that pipewire-pulse is expected to open inside the private runtime
  // folder.
  server_ = "unix:" + (folder_ / "pulse" / "native").string();
  // The session manager follows no device of the machine: the null sinks are all it sees.
  writeFile(folder_ / "home" / ".config" / "wireplumber" / "main.lua.d" / "51-no-devices.lua",
            "alsa_monitor.enabled = false\nv4l2_monitor.enabled = false\nlibcamera_monitor.enabled = false\n");
  writeFile(folder_ / "home" / ".config" / "wireplumber" / "bluetooth.lua.d" / "51-no-devices.lua",
            "bluez_monitor.enabled = false\n");
  // WirePlumber needs a session bus: one of its own, not the test's.
  daemons_.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}));
  // --print-address=1 prints the bus address on the first output line.
  auto bus = daemons_.back()->readLine(patience);
  if (!bus || bus->empty()) throw std::runtime_error("dbus-daemon did not start: " + daemons_.back()->standardError());
  // Passed to env as a NAME=VALUE word after the private environment, so it sets the bus address
  // that the prefix had cleared.
  const std::string busAddress = "DBUS_SESSION_BUS_ADDRESS=" + *bus;
  daemons_.push_back(startDaemon({busAddress, "/usr/bin/pipewire"}));
  const auto socket = folder_ / "pipewire-0";
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // WirePlumber and pipewire-pulse connect to pipewire, so they start only once its socket exists;
  // polled every 10 ms.
  while (!std::filesystem::exists(socket)) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("pipewire did not start: " + daemons_.back()->standardError());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  daemons_.push_back(startDaemon({busAddress, "/usr/bin/wireplumber"}));
  daemons_.push_back(startDaemon({busAddress, "/usr/bin/pipewire-pulse"}));
}

PrivateSoundServer::~PrivateSoundServer() {
  while (!daemons_.empty()) daemons_.pop_back();
  if (previous_) ::setenv("PULSE_SERVER", previous_->c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
}

ProgramResult PrivateSoundServer::pactl(std::vector<std::string> arguments) const {
  arguments.insert(arguments.begin(), {"pactl", "--server=" + server_});
  return runProgram(arguments);
}

void PrivateSoundServer::addSink(const std::string& name, const std::string& properties) {
  // The properties are wrapped in single quotes so the module's argument parser reads the whole
  // string as one value.
  auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties='" + properties + "'"});
  if (!loaded.succeeded()) throw std::runtime_error("cannot load the sink " + name + ": " + loaded.errors);
  // load-module prints the module index on its first line, and removeSink unloads by that index.
  sinkModules_.emplace_back(name, loaded.output.substr(0, loaded.output.find('\n')));
}

void PrivateSoundServer::removeSink(const std::string& sink) {
  // Takes the first entry with that name; a name never added throws invalid_argument.
  for (const auto& [name, module] : sinkModules_)
    if (name == sink) {
      auto unloaded = pactl({"unload-module", module});
      if (!unloaded.succeeded()) throw std::runtime_error("cannot unload the sink " + sink + ": " + unloaded.errors);
      return;
    }
  throw std::invalid_argument("no sink " + sink);
}

namespace {

// Walks "pactl list sink-inputs", whose long form names each stream's index, sink and process.
template <class Visit>
void forEachStreamOfThisProcess(const ProgramResult& list, Visit visit) {
  std::istringstream inputs(list.output);
  std::string index, sink;
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  for (std::string line; std::getline(inputs, line);) {
    // "Sink Input #" is 12 characters long, so "Sink Input #42" yields "42". Within each block the
    // index and sink come before the pid property.
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (auto at = line.find("Sink: "); at != std::string::npos) sink = line.substr(at + 6);
    if (line.find(pid) != std::string::npos) visit(index, sink);
  }
}

}  // namespace

std::vector<std::string> PrivateSoundServer::sinksOfThisProcess() const {
  // Maps sink index to name, so streams can be reported by sink name.
  std::map<std::string, std::string> sinkNames;
  std::istringstream sinks(pactl({"list", "short", "sinks"}).output);
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) sinkNames[index] = name;
  }
  std::vector<std::string> found;
  forEachStreamOfThisProcess(pactl({"list", "sink-inputs"}), [&](const std::string&, const std::string& sink) {
    found.push_back(sinkNames.count(sink) ? sinkNames[sink] : sink);
  });
  return found;
}

// PipeWire's session manager carries out a move later, and drops one now and then when it comes
// with other changes of the sinks under load: the move is asked for again until the streams are
// there, as a user would in the mixer.
void PrivateSoundServer::moveStreamsOfThisProcess(const std::string& sink) const {
  // Each round sends the moves and then watches for up to one second; the deadline is checked only
  // after a full round, so the wait can run about a second past patience.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (;;) {
    std::vector<std::string> indexes;
    forEachStreamOfThisProcess(pactl({"list", "sink-inputs"}),
                               [&](const std::string& index, const std::string&) { indexes.push_back(index); });
    // With no stream there is nothing to wait for, so this throws instead of looping.
    if (indexes.empty()) throw std::runtime_error("no stream of this process to move");
    for (const auto& index : indexes) {
      auto moved = pactl({"move-sink-input", index, sink});
      if (!moved.succeeded()) throw std::runtime_error("cannot move the stream " + index + ": " + moved.errors);
    }
    const auto look = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < look) {
      const auto now = sinksOfThisProcess();
      // An empty list does not count as success, so streams that vanished are not taken for moved
      // ones.
      if (!now.empty() && std::all_of(now.begin(), now.end(), [&](const auto& name) { return name == sink; })) return;
      // costlyLooks is 20 ms, so a one-second round looks about 50 times.
      std::this_thread::sleep_for(costlyLooks);
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the streams did not move to " + sink);
  }
}

std::unique_ptr<ChildProcess> PrivateSoundServer::startCall(double seconds) const {
  // The tone file is named by milliseconds, so 2 seconds gives "call-2000.wav", and later calls of
  // the same length reuse it.
  const auto tone = folder_ / ("call-" + std::to_string(int(seconds * 1000)) + ".wav");
  if (!std::filesystem::exists(tone))
    runProgram({"sox", "-n", "-r", "44100", "-c", "2", tone.string(), "synth", std::to_string(seconds), "sine", "880"});
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/paplay", "--server=" + server_, "--property=media.role=phone", tone.string()});
}

}  // namespace ltv::test
