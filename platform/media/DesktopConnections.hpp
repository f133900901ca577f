#pragma once

// What the desktop services share: a connection of their own to a message bus, and the one line
// each logs when a bus or server is missing.

#include <atomic>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace ltv::media {

// A new connection to the session or system bus at its current address (the environment may
// name another bus than when the process started), not closed when the bus goes away; null, with
// the reason, when there is none.
GDBusConnection* openBusConnection(bool systemBus, std::string& why);

// Writes the line to the unified log under the category, unless the flag says it was written.
void logOnce(std::atomic<bool>& logged, const char* category, const std::string& line);

}  // namespace ltv::media
