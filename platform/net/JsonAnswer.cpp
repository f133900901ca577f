#include "platform/net/JsonAnswer.hpp"

namespace ltv::net {

std::optional<Json> parseJsonBody(const std::string& body, std::string& failure) {
  if (body.empty()) {
    failure = "the answer has an empty body";
    return std::nullopt;
  }
  try {
    return Json::parse(body);
  } catch (const Json::parse_error& e) {
    // The parser's own message quotes the body, which may hold a token.
    failure = "the answer is not JSON (" + std::to_string(body.size()) + " bytes, parsing stopped at byte " +
              std::to_string(e.byte) + ")";
  } catch (const Json::exception&) {
    // A number out of range, say: well-formed text that has no value here.
    failure = "the answer holds a value that cannot be read (" + std::to_string(body.size()) + " bytes)";
  }
  return std::nullopt;
}

dispatch::Executor& decodingQueue() {
  // Never destroyed: answers may still arrive while the process ends.
  static auto* queue = new dispatch::OperationQueue("HttpClient.decoding", 4);
  return *queue;
}

}  // namespace ltv::net
