#include "platform/shell/Protocol.hpp"

namespace ltv::shell {

namespace {

// Plug-ins may hand over text that is not valid UTF-8 (file names, server data); a message must
// still go out rather than throw on the plug-in's thread.
std::string serialise(const Json& message) {
  return message.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::variant<CallRequest, BadMessage> parseCall(std::string_view message) {
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded()) return BadMessage{.why = "message is not valid JSON"};
  if (!parsed.is_object()) return BadMessage{.why = "message is not a JSON object"};

  auto id = parsed.find("id");
  if (id == parsed.end()) return BadMessage{.why = "missing id"};
  if (!id->is_string()) return BadMessage{.why = "id is not text"};
  BadMessage bad{.id = id->get<std::string>()};

  auto plugin = parsed.find("plugin");
  auto method = parsed.find("method");
  auto options = parsed.find("options");
  if (plugin == parsed.end() || !plugin->is_string()) {
    bad.why = "plugin is missing or not text";
    return bad;
  }
  if (method == parsed.end() || !method->is_string()) {
    bad.why = "method is missing or not text";
    return bad;
  }
  if (options != parsed.end() && !options->is_object()) {
    bad.why = "options is not an object";
    return bad;
  }
  return CallRequest{.id = *bad.id,
                     .plugin = plugin->get<std::string>(),
                     .method = method->get<std::string>(),
                     .options = options == parsed.end() ? Json::object() : std::move(*options)};
}

std::string answerMessage(const std::string& id, const CallAnswer& answer) {
  Json message{{"id", id}, {"resolved", answer.resolved}};
  if (answer.resolved) {
    if (answer.data) message["data"] = *answer.data;
    return serialise(message);
  }
  Json error{{"message", answer.message}};
  if (answer.code) error["code"] = *answer.code;
  message["error"] = std::move(error);
  return serialise(message);
}

std::string eventMessage(const std::string& eventName, const std::string& pluginJsName, const Json& data) {
  return serialise(
      Json{{"event", eventName}, {"plugin", pluginJsName}, {"data", data.is_null() ? Json::object() : data}});
}

std::string badMessageReply(const BadMessage& bad) {
  Json reply{{"error", bad.why}};
  if (bad.id) reply["id"] = *bad.id;
  return serialise(reply);
}

}  // namespace ltv::shell
