#pragma once

// The transfers a curl multi handle reports finished, or whose deadline came, taken out of the
// list of those running.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

namespace ltv::net {

// Hands each finished transfer to `finished` with its result, after its easy handle has left the
// multi handle and the transfer has left `running` (a container of owning pointers; `easyOf`
// answers a transfer's easy handle), so `finished` may start it again or start others. Handles
// that `running` does not hold are only removed.
template <class Running, class EasyOf, class Finished>
void takeFinishedTransfers(CURLM* multi, Running& running, EasyOf easyOf, Finished finished) {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg != CURLMSG_DONE) continue;
    CURL* easy = message->easy_handle;
    // The message is gone once its handle leaves the multi handle.
    const CURLcode code = message->data.result;
    curl_multi_remove_handle(multi, easy);
    auto it = std::ranges::find_if(running, [&](const auto& transfer) { return easyOf(*transfer) == easy; });
    if (it == running.end()) continue;
    auto transfer = std::move(*it);
    running.erase(it);
    finished(std::move(transfer), code);
  }
}

// Hands each transfer whose deadline (`deadlineOf`) is not after `now` to `overdue`, once its
// easy handle has left the multi handle, and takes it out of `running`. Answers the earliest
// deadline still ahead, none when no transfer is left.
template <class Running, class EasyOf, class DeadlineOf, class Overdue>
std::optional<std::chrono::steady_clock::time_point> endOverdueTransfers(CURLM* multi, Running& running,
                                                                         std::chrono::steady_clock::time_point now,
                                                                         EasyOf easyOf, DeadlineOf deadlineOf,
                                                                         Overdue overdue) {
  std::optional<std::chrono::steady_clock::time_point> next;
  std::erase_if(running, [&](auto& transfer) {
    const auto deadline = deadlineOf(*transfer);
    if (now < deadline) {
      if (!next || deadline < *next) next = deadline;
      return false;
    }
    curl_multi_remove_handle(multi, easyOf(*transfer));
    overdue(std::move(transfer));
    return true;
  });
  return next;
}

}  // namespace ltv::net
