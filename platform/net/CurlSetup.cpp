/*
 * Starts the transfer library once per process and sets the options every easy handle shares.
 */
#include "platform/net/CurlSetup.hpp"

#include <mutex>
#include <stdexcept>

namespace ltv::net {

void initialiseCurlOnce() {
  static std::once_flag once;
  // A throw here leaves the flag unset, so the next call tries initialising again.
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

void setBaseOptions(CURL* easy, std::chrono::milliseconds connectLimit) {
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectLimit.count()));
}

}  // namespace ltv::net
