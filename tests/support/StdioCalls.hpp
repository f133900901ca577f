#pragma once

// The bridge protocol as the web application speaks it to `App --stdio`: one call line out, lines
// in until its answer. Events that arrive on the way are kept, in order.

#include <string>
#include <vector>

#include "platform/foundation/Json.hpp"
#include "tests/support/ChildProcess.hpp"

namespace ltv::test {

// A null `options` sends the call without them.
Json callOverStdio(ChildProcess& app, const std::string& id, const std::string& plugin, const std::string& method,
                   const Json& options, std::vector<Json>& events);
// Reads until the answer to the call; a test failure and null when none comes.
Json answerOverStdio(ChildProcess& app, const std::string& id, std::vector<Json>& events);
// Reads until an event of that name arrives, unless one is among `events` already; null when none comes.
Json eventOverStdio(ChildProcess& app, const std::string& name, std::vector<Json>& events);

}  // namespace ltv::test
