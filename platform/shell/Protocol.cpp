#include "platform/shell/Protocol.hpp"

namespace ltv::shell {

namespace {

// Plug-ins may hand over text that is not valid UTF-8 (file names, server data); a message must
// still go out rather than throw on the plug-in's thread.
std::string serialise(const Json& message) { return message.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string nestingError() { return "message nests deeper than " + std::to_string(maxMessageNesting) + " levels"; }

}  // namespace

std::variant<CallRequest, BadMessage> parseCall(std::string_view message) {
  // Copying, comparing or printing a value recurses once per level, so a deeply nested call
  // would overflow the stack of whoever touches it; its too-deep part is dropped while parsing.
  bool tooDeep = false;
  auto boundDepth = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= static_cast<int>(maxMessageNesting)) {
      tooDeep = true;
      return false;
    }
    return true;
  };
  Json parsed = Json::parse(message, boundDepth, false);
  if (parsed.is_discarded()) return BadMessage{.why = "message is not valid JSON"};
  if (!parsed.is_object()) return BadMessage{.why = "message is not a JSON object"};

  auto id = parsed.find("id");
  if (id == parsed.end()) return BadMessage{.why = tooDeep ? nestingError() : "missing id"};
  if (!id->is_string()) return BadMessage{.why = "id is not text"};
  BadMessage bad{.id = id->get<std::string>()};
  if (tooDeep) {
    bad.why = nestingError();
    return bad;
  }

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

std::string answerMessage(const std::string& id, CallAnswer answer) {
  // Written around the data rather than copying it into a message: answers can be large.
  auto around = [&](std::string data) {
    data.insert(0, "{\"id\":" + serialise(Json(id)) + ",\"resolved\":true,\"data\":");
    return std::move(data += '}');
  };
  if (answer.resolved && answer.serialisedData) return around(std::move(*answer.serialisedData));
  if (answer.resolved && answer.data) return around(serialise(*answer.data));
  Json message{{"id", id}, {"resolved", answer.resolved}};
  if (answer.resolved) return serialise(message);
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
