#pragma once

// Answers decoded from JSON by a decoder the caller gives: the value, or why there is none.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/net/HttpClient.hpp"

namespace ltv::net {

template <class T>
struct Decoded {
  std::optional<T> value;
  std::optional<HttpResponse> response;  // also when the body did not decode
  std::string failure;                   // why there is no value; never quotes the body
};

// The body as JSON, or why it is not: an empty body, or where parsing stopped.
std::optional<Json> parseJsonBody(const std::string& body, std::string& failure);

// Runs the decoder on a body that parsed; any exception it throws becomes the failure.
template <class T>
Decoded<T> decodeAnswer(HttpResult result, const std::function<T(const Json&)>& decode) {
  Decoded<T> decoded;
  if (result.error) {
    decoded.failure = result.error->description;
    return decoded;
  }
  decoded.response = std::move(result.response);
  auto json = parseJsonBody(decoded.response->body, decoded.failure);
  if (!json) return decoded;
  try {
    decoded.value = decode(*json);
  } catch (const std::exception& e) {
    decoded.failure = e.what();
  } catch (...) {
    decoded.failure = "the answer could not be decoded";
  }
  return decoded;
}

// Where large answers are decoded: off the queues of their callers, so that a large answer costs
// only its own caller.
dispatch::Executor& decodingQueue();

// An answer below this size is decoded on its caller's queue: parsing it takes less than the
// hand-over to the decoding queue and back.
inline constexpr std::size_t kDecodedInPlaceBelow = 16 * 1024;

// Sends the request and hands the decoded answer to the completion, on the queue; a large answer
// is decoded on the decoding queue meanwhile.
template <class T>
void sendDecoding(HttpClient& client, HttpRequest request, dispatch::Executor& queue,
                  std::function<T(const Json&)> decode, std::function<void(Decoded<T>)> completion) {
  client.send(std::move(request), queue,
              [&queue, decode = std::move(decode), completion = std::move(completion)](HttpResult result) mutable {
                if (!result.response || result.response->body.size() < kDecodedInPlaceBelow)
                  return completion(decodeAnswer<T>(std::move(result), decode));
                decodingQueue().async([&queue, decode = std::move(decode), completion = std::move(completion),
                                       result = std::move(result)]() mutable {
                  auto decoded = std::make_shared<Decoded<T>>(decodeAnswer<T>(std::move(result), decode));
                  queue.async([completion = std::move(completion), decoded] { completion(std::move(*decoded)); });
                });
              });
}

}  // namespace ltv::net
