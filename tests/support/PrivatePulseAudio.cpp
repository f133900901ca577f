/*
 * Starts pulseaudio as a child process with a private home, runtime folder and unix socket,
 * exports PULSE_SERVER, and polls `pactl info` until the server answers. It then loads two null
 * sinks and makes the headphones the default. Every query and change goes through pactl() with an
 * explicit --server. Module indexes from load-module are kept in sinkModules_ so that removeSink
 * can unload a sink by name. Stream lookups parse the text of `pactl list sink-inputs` and keep
 * only the streams that carry this process's pid.
 */
#include "tests/support/PrivatePulseAudio.hpp"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/ChildProcess.hpp"
#include "tests/support/Patience.hpp"

namespace ltv::test {

PrivatePulseAudio::PrivatePulseAudio() {
  const auto socket = folder_ / "native";
  // server_ must be set before the wait loop below, because pactl() addresses the daemon by it.
  server_ = "unix:" + socket.string();
  std::filesystem::create_directories(folder_ / "home");
  // Its own home and runtime folder, and no D-Bus: nothing of the machine's own sound setup is
  // read or touched.
  daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
      "/usr/bin/env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "DBUS_SYSTEM_BUS_ADDRESS", "-u", "PULSE_SERVER",
      "HOME=" + (folder_ / "home").string(), "XDG_RUNTIME_DIR=" + folder_.path().string(),
      "XDG_CONFIG_HOME=" + (folder_ / "home").string(), "/usr/bin/pulseaudio", "-n", "--daemonize=no",
      "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
      "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket.string(), "--load=module-role-cork"});
  // The earlier value is kept so the destructor can restore it.
  if (const char* before = std::getenv("PULSE_SERVER")) previous_ = before;
  ::setenv("PULSE_SERVER", server_.c_str(), 1);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  // Polls every 50 ms until patience runs out, then throws with the daemon's standard error.
  while (!pactl({"info"}).succeeded()) {
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("pulseaudio did not start: " + daemon_->standardError());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  addSink(headphones, "device.form_factor=headphone");
  addSink(speakers, "device.form_factor=speaker");
  pactl({"set-default-sink", headphones});
}

PrivatePulseAudio::~PrivatePulseAudio() {
  // The daemon is stopped before the variable is restored. folder_, declared first, is destroyed
  // last, after the daemon is gone.
  daemon_.reset();
  if (previous_)
    ::setenv("PULSE_SERVER", previous_->c_str(), 1);
  else
    ::unsetenv("PULSE_SERVER");
}

ProgramResult PrivatePulseAudio::pactl(std::vector<std::string> arguments) const {
  // The explicit --server makes each command reach this daemon whatever PULSE_SERVER holds.
  arguments.insert(arguments.begin(), {"pactl", "--server=" + server_});
  return runProgram(arguments);
}

void PrivatePulseAudio::addSink(const std::string& name, const std::string& properties) {
  auto loaded = pactl({"load-module", "module-null-sink", "sink_name=" + name, "sink_properties=" + properties});
  if (!loaded.succeeded()) throw std::runtime_error("cannot load the sink " + name + ": " + loaded.errors);
  // load-module prints the new module's index on its first line; that index is what unload-module
  // needs later.
  sinkModules_.emplace_back(name, loaded.output.substr(0, loaded.output.find('\n')));
}

void PrivatePulseAudio::removeSink(const std::string& sink) {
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
  // Matches the property line that pactl prints for a stream owned by this process.
  const std::string pid = "application.process.id = \"" + std::to_string(::getpid()) + "\"";
  for (std::string line; std::getline(inputs, line);) {
    // "Sink Input #" is 12 characters long, so "Sink Input #42" yields "42". Each block's header
    // and "Sink:" line come before its properties, so visit sees that stream's values.
    if (line.rfind("Sink Input #", 0) == 0) index = line.substr(12);
    if (auto at = line.find("Sink: "); at != std::string::npos) sink = line.substr(at + 6);
    if (line.find(pid) != std::string::npos) visit(index, sink);
  }
}

}  // namespace

std::vector<std::string> PrivatePulseAudio::sinksOfThisProcess() const {
  // Maps sink index to sink name from the first two whitespace-separated fields of each short
  // line.
  std::map<std::string, std::string> sinkNames;
  std::istringstream sinks(pactl({"list", "short", "sinks"}).output);
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) sinkNames[index] = name;
  }
  std::vector<std::string> found;
  forEachStreamOfThisProcess(pactl({"list", "sink-inputs"}), [&](const std::string&, const std::string& sink) {
    // A sink value missing from the map is passed on as printed.
    found.push_back(sinkNames.count(sink) ? sinkNames[sink] : sink);
  });
  return found;
}

void PrivatePulseAudio::moveStreamsOfThisProcess(const std::string& sink) const {
  std::vector<std::string> indexes;
  forEachStreamOfThisProcess(pactl({"list", "sink-inputs"}),
                             [&](const std::string& index, const std::string&) { indexes.push_back(index); });
  // Each stream is moved by its own pactl call.
  for (const auto& index : indexes) pactl({"move-sink-input", index, sink});
}

std::unique_ptr<ChildProcess> PrivatePulseAudio::startCall(double seconds) const {
  // The tone file is named by milliseconds, so 1.5 seconds gives "call-1500.wav", and a later call
  // of the same length reuses it.
  const auto tone = folder_ / ("call-" + std::to_string(int(seconds * 1000)) + ".wav");
  if (!std::filesystem::exists(tone))
    runProgram({"sox", "-n", "-r", "44100", "-c", "2", tone.string(), "synth", std::to_string(seconds), "sine", "880"});
  // The phone role is what module-role-cork reacts to by corking music streams on the same sink.
  return std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/paplay", "--server=" + server_,
                                                                  "--property=media.role=phone", tone.string()});
}

}  // namespace ltv::test
