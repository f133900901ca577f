/*
 * Writes one JSON call line to the child and reads lines back. Each line with an "event" key is
 * appended to the caller's `events`; other lines count only when their "id" matches. Reading ends
 * when `readLine(patience)` yields nothing.
 */
#include "tests/support/StdioCalls.hpp"

#include <gtest/gtest.h>

#include "tests/support/Patience.hpp"

namespace ltv::test {

Json callOverStdio(ChildProcess& app, const std::string& id, const std::string& plugin, const std::string& method,
                   const Json& options, std::vector<Json>& events) {
  Json message{{"id", id}, {"plugin", plugin}, {"method", method}};
  if (!options.is_null()) message["options"] = options;
  app.writeLine(message.dump());
  return answerOverStdio(app, id, events);
}

Json answerOverStdio(ChildProcess& app, const std::string& id, std::vector<Json>& events) {
  // Lines that are neither events nor this call's answer are dropped.
  while (auto line = app.readLine(patience)) {
    Json m = Json::parse(*line);
    if (m.contains("event")) events.push_back(m);
    else if (m.value("id", "") == id) return m;
  }
  ADD_FAILURE() << "no answer to call " << id;
  return nullptr;
}

Json eventOverStdio(ChildProcess& app, const std::string& name, std::vector<Json>& events) {
  // Already-collected events are searched first, and each stays in `events`, so asking twice for a
  // name returns the same earliest one.
  for (const auto& e : events)
    if (e["event"] == name) return e;
  while (auto line = app.readLine(patience)) {
    Json m = Json::parse(*line);
    if (!m.contains("event")) continue;
    events.push_back(m);
    if (m["event"] == name) return m;
  }
  // No test failure is recorded here, unlike a missing answer.
  return nullptr;
}

}  // namespace ltv::test
