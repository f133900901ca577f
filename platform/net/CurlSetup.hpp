#pragma once

// What every transfer of the layer shares with the transfer library.

#include <curl/curl.h>

#include <chrono>

namespace ltv::net {

// Once a process, before its first handle; throws std::runtime_error when the library cannot start.
void initialiseCurlOnce();

// HTTP(S) only, no signals (the library runs on threads of ours), and a connection that is not
// made within `connectLimit` ends the transfer.
void setBaseOptions(CURL* easy, std::chrono::milliseconds connectLimit);

}  // namespace ltv::net
