#pragma once

// The bridge between the web application and the plug-ins, and the wire protocol both
// transports speak: one JSON object per message.
//   call   {"id":"7","plugin":"LtvLogger","method":"info","options":{...}}
//   answer {"id":"7","resolved":true[,"data":{...}]}
//          {"id":"7","resolved":false,"error":{"message":..[,"code":..]}}
//   event  {"event":"onLog","plugin":"LtvLogger","data":{...}}
//   bad    {"error":"<why>"[,"id":..]}
// Every plug-in answers addListener / removeListener / removeAllListeners; an event reaches a
// client only while that client listens for it.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/dispatch/Queues.hpp"
#include "platform/shell/Plugin.hpp"

namespace ltv::shell {

// One connected web application (a stdio peer, a WebSocket client).
class Client {
 public:
  virtual ~Client() = default;
  // Sends one message, taking it (answers can be megabytes); may be called from any thread.
  virtual void send(std::string message) = 0;
};

class Bridge {
 public:
  Bridge();
  // Waits for the queued calls, then releases the plug-ins; stop the transports first.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Takes ownership; the plug-in's load hook runs after registration, on the calling thread.
  // Calls to it run on a serial queue of its own, labelled with its identifier. A second
  // plug-in with a JS name already registered is refused (std::invalid_argument).
  void registerPluginInstance(std::unique_ptr<Plugin> plugin);
  Plugin* plugin(const std::string& jsName) const;
  std::vector<Plugin*> plugins() const;

  // A client that sends before connect() is connected by its first message.
  void connect(const std::shared_ptr<Client>& client);
  // Drops the client's listeners; answers still due to it go nowhere.
  void disconnect(const std::shared_ptr<Client>& client);
  std::size_t clientCount() const;

  // One message from a client. Bad messages and calls on unknown plug-ins are answered at once;
  // calls are answered from the plug-in's queue. A transport with nothing else to read may let
  // a call of an idle plug-in run on its own thread (as a task of the plug-in's queue).
  enum class Handover { queue, runHereIfIdle };
  void receive(const std::shared_ptr<Client>& client, const std::string& message, Handover handover = Handover::queue);

  void notifyListeners(const Plugin& plugin, const std::string& eventName, const Json& data);
  bool hasListeners(const Plugin& plugin, const std::string& eventName) const;

  // Waits until every queued call has run (answered or not). Not from a plug-in's own queue.
  void drain();

  // Waits up to `limit` for every call received so far to be answered (whatever runs it, the
  // plug-in's queue or a task it started), then rejects the calls still unanswered with the
  // message. Answers how many it rejected. For closing: every call gets its one answer.
  std::size_t answerOutstandingCalls(std::chrono::milliseconds limit, const std::string& message);

  // Waits until fewer than `limit` of the client's calls wait or run; false when `stop` was
  // requested first. A transport asks before reading on, so a flood of calls waits outside.
  bool waitForRoom(const Client& client, std::size_t limit, std::stop_token stop);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ltv::shell
