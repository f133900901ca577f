#pragma once

// One call of the web application on a plug-in method: typed getters of its options and the
// single answer (resolve, reject or unavailable). Answering twice is ignored after the first.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Json.hpp"

namespace ltv::shell {

// What goes back to the caller: {"resolved": true[, "data": {...}]} or the rejection.
struct CallAnswer {
  bool resolved = false;
  std::optional<Json> data = std::nullopt;  // resolve with a dictionary (an empty one included)
  // Or the dictionary already written as JSON text: large answers go out without a tree.
  std::optional<std::string> serialisedData = std::nullopt;
  std::string message = {};  // rejection
  std::optional<std::string> code = std::nullopt;
  // The underlying error's description; kept for the native side, never sent to the web application.
  std::optional<std::string> errorDescription = std::nullopt;
};

// Copies share one answer: a plug-in may keep a copy and answer it later from another thread.
// They share the options too, so handing a call to a queue never copies what the client sent.
class PluginCall {
 public:
  using Responder = std::function<void(CallAnswer)>;

  PluginCall(std::string callbackId, std::string methodName, Json options, Responder respond);

  const std::string& callbackId() const { return callbackId_; }
  const std::string& methodName() const { return methodName_; }
  const Json& options() const { return *options_; }

  // Each getter answers none when the key is absent or holds another JSON type.
  std::optional<std::string> getString(const std::string& key) const;
  std::optional<bool> getBool(const std::string& key) const;
  // A whole number; a fraction or a number out of range is none.
  std::optional<std::int64_t> getInt(const std::string& key) const;
  std::optional<float> getFloat(const std::string& key) const;
  std::optional<double> getDouble(const std::string& key) const;
  std::optional<Json> getObject(const std::string& key) const;
  std::optional<Json> getArray(const std::string& key) const;
  std::string getString(const std::string& key, const std::string& fallback) const;
  bool getBool(const std::string& key, bool fallback) const;

  void resolve();
  void resolve(Json dictionary);
  // `dictionaryText` must be one JSON object in valid UTF-8; it is sent as it is.
  void resolveSerialised(std::string dictionaryText);
  // The error's description travels with the rejection as its detail, never in the message.
  void reject(const std::string& message, std::optional<std::string> code = std::nullopt,
              const std::exception* error = nullptr);
  void unavailable(const std::string& message = "not available");
  void unimplemented(const std::string& message = "not implemented");
  bool isAnswered() const;

 private:
  void answer(CallAnswer answer);
  const Json* value(const std::string& key) const;
  std::string callbackId_;
  std::string methodName_;
  std::shared_ptr<const Json> options_;
  Responder respond_;
  std::shared_ptr<std::atomic<bool>> answered_;
};

}  // namespace ltv::shell
