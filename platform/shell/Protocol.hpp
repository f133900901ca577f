#pragma once

// The wire form of the bridge: parsing a call, writing answers, events and the reply to a bad
// message. One JSON object per message, written on one line.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/foundation/Json.hpp"
#include "platform/shell/PluginCall.hpp"

namespace ltv::shell {

struct CallRequest {
  std::string id;
  std::string plugin;  // JS name
  std::string method;
  Json options;  // always an object
};

struct BadMessage {
  std::string why = {};
  std::optional<std::string> id = std::nullopt;  // when the message had a text id
};

// Objects and arrays nested deeper than this are refused: no web application needs more.
constexpr std::size_t maxMessageNesting = 256;

std::variant<CallRequest, BadMessage> parseCall(std::string_view message);

// Takes the answer: a large serialised one becomes the message in place.
std::string answerMessage(const std::string& id, CallAnswer answer);
std::string eventMessage(const std::string& eventName, const std::string& pluginJsName, const Json& data);
std::string badMessageReply(const BadMessage& bad);

}  // namespace ltv::shell
