/*
 * Sends authenticated requests to a server connection and recovers from a 401 by refreshing that
 * connection's token at most once at a time. sendWithTokenRefresh builds the request with the
 * connection's token and passes a 401 to handleTokenRefresh. That function queues behind a refresh
 * already under way, or retries at once if the token changed meanwhile, or else posts to
 * auth/refresh. When that answer comes, it retries every queued request with the new token through
 * retryOriginalRequest. New tokens pass through updateTokens and failed refreshes through
 * handleRefreshFailure; both tell the listener only about the current server. Completions come on
 * the main queue, and the blocking overloads wait through waitForResult.
 */
#include "App/Shared/util/ApiClient.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "App/Shared/util/Database.hpp"
#include "App/Shared/util/Logging.hpp"
#include "App/Shared/util/SecureStorage.hpp"
#include "App/Shared/util/Store.hpp"
#include "platform/dispatch/Queues.hpp"
#include "platform/foundation/Utf8.hpp"
#include "platform/net/HttpClient.hpp"
#include "platform/net/JsonAnswer.hpp"
#include "platform/net/URLSession.hpp"
#include "platform/system/Console.hpp"

using ltv::Json;
using ltv::net::HttpMethod;
using ltv::net::HttpRequest;
using ltv::net::HttpResult;

namespace {

// Every completion in this file is posted to this executor.
ltv::dispatch::Executor& mainQueue() { return ltv::dispatch::MainRunLoop::shared(); }

// Endpoints in log lines lose their query, which may one day carry a token.
std::string loggable(const std::string& endpoint) { return endpoint.substr(0, endpoint.find('?')); }

// Inclusive 2xx range: 200 and 299 count, 300 does not.
bool isSuccess(long status) { return status >= 200 && status <= 299; }

bool isHeaderSafe(const std::string& token) {
  // Rejects C0 control bytes and DEL, so "abc\r\nX: y" fails; bytes from 0x80 up pass, because the
  // cast keeps them from reading as negative.
  return std::ranges::none_of(token, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

HttpRequest makeRequest(const std::string& address, const std::string& endpoint, HttpMethod method,
                        const std::optional<ApiClient::JsonBody>& body, const std::string& accessToken) {
  HttpRequest request;
  request.method = method;
  // Plain concatenation: an address that already ends in "/" yields "//" before the endpoint.
  request.url = address + "/" + endpoint;
  request.headers.emplace_back("Authorization", "Bearer " + accessToken);
  // A GET never carries a body, even when one is passed.
  if (method != HttpMethod::Get && body) {
    request.body = body->text;
    request.headers.emplace_back("Content-Type", "application/json");
  }
  // The token is for this server only.
  request.keepsToItsOrigin = true;
  return request;
}

using Answer = ltv::net::Decoded<std::any>;

// Sends to the connection's server; the answer reaches the completion on the main queue, its body
// decoded off that queue when it is large and there is a decoder (the boolean requests never read it).
void sendToServer(HttpRequest request, std::function<std::any(const Json&)> decode,
                  std::function<void(Answer)> completion) {
  const auto client = ltv::net::HttpClient::shared();
  // With a decoder the answer's value is decoded. Without one the value stays empty, and only
  // failure and response are filled.
  if (decode) {
    ltv::net::sendDecoding<std::any>(*client, std::move(request), mainQueue(), std::move(decode),
                                     std::move(completion));
    return;
  }
  client->send(std::move(request), mainQueue(), [completion = std::move(completion)](HttpResult result) {
    Answer answer;
    // The response is moved across whether or not a transport error was reported.
    if (result.error) answer.failure = result.error->description;
    answer.response = std::move(result.response);
    completion(std::move(answer));
  });
}

// A 401 that waits for the refresh under way for its connection.
struct WaitingRequest {
  std::string endpoint;
  HttpMethod method;
  std::optional<ApiClient::JsonBody> body;
  ApiClient::ResultType resultType;
  ApiClient::AnyCallback callback;
};

std::mutex refreshMutex;
// A key present means a refresh is under way for that connection. Its vector holds the 401'd
// requests to retry or fail when the refresh ends. Always accessed under refreshMutex.
std::map<std::string, std::vector<WaitingRequest>> refreshesInFlight;  // by connection id

std::mutex listenerMutex;
// Always accessed under listenerMutex.
ApiClient::TokenRefreshListener listenerSlot;

void notifyListener(const std::string& eventName, const Json& data) {
  // The listener is copied out under the lock and called outside it, so a listener can call
  // setTokenRefreshListener without deadlocking.
  if (auto listener = ApiClient::tokenRefreshListener()) listener(eventName, data);
}

// Waits on the calling thread for an operation's callback. On the main thread, whose queue the
// callback comes on, the main loop keeps running meanwhile.
template <class T>
T waitForResult(const std::function<void(std::function<void(T)>)>& start) {
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<T> value;
  };
  // Shared ownership keeps the slot alive for as long as the operation holds the callback.
  auto slot = std::make_shared<Slot>();
  start([slot](T value) {
    std::lock_guard lock(slot->mutex);
    slot->value = std::move(value);
    slot->ready.notify_all();
  });
  auto& loop = ltv::dispatch::MainRunLoop::shared();
  std::unique_lock lock(slot->mutex);
  while (!slot->value) {
    // On the main thread a plain wait would never end, since the callback is queued on the main
    // loop. So it runs pending work and then waits up to 1 ms, in turn.
    if (loop.isMainThread()) {
      lock.unlock();
      loop.runPending();
      lock.lock();
      slot->ready.wait_for(lock, std::chrono::milliseconds(1), [&] { return slot->value.has_value(); });
    } else {
      slot->ready.wait(lock, [&] { return slot->value.has_value(); });
    }
  }
  // The value is moved out exactly once, after the loop has seen it set.
  return std::move(*slot->value);
}

// The payload as the log shows a map: ["isFinished": true].
std::string describe(const std::map<std::string, bool>& payload) {
  std::string text = "[";
  for (const auto& [key, value] : payload) {
    // The text starts at size 1 ("["), so the separator is added only from the second entry on.
    if (text.size() > 1) text += ", ";
    text += "\"" + key + "\": " + (value ? "true" : "false");
  }
  // An empty map prints "[:]"; {"isFinished": true} prints ["isFinished": true].
  return text + (payload.empty() ? ":]" : "]");
}

Json toJson(const std::map<std::string, bool>& payload) {
  Json object = Json::object();
  // Keys come from a std::map, so they are written in sorted order.
  for (const auto& [key, value] : payload) object[key] = value;
  return object;
}

}  // namespace

void ApiClient::setTokenRefreshListener(TokenRefreshListener listener) {
  std::lock_guard lock(listenerMutex);
  listenerSlot = std::move(listener);
}

ApiClient::TokenRefreshListener ApiClient::tokenRefreshListener() {
  std::lock_guard lock(listenerMutex);
  return listenerSlot;
}

std::optional<ServerConnectionConfig> ApiClient::currentServer() { return Store::serverConfig(); }

std::optional<ServerConnectionConfig> ApiClient::storedConnection(const std::string& id) {
  // Reads the configs afresh on each call: a connection removed meanwhile is not found.
  for (auto& connection : Database::shared().getServerConnectionConfigs())
    if (connection.id == id) return std::move(connection);
  return std::nullopt;
}

std::string ApiClient::escapedId(std::string_view id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(id.size());
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    // Letters, digits and "-_~" stay; every other byte becomes %XX in uppercase hex, so "a b/é"
    // becomes "a%20b%2F%C3%A9".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (plain || c == '-' || c == '_' || c == '~') {
      escaped += c;
    } else {
      escaped += '%';
      escaped += kHex[byte >> 4];
      escaped += kHex[byte & 0xF];
    }
  }
  return escaped;
}

ApiClient::AnyCallback ApiClient::booleanAdaptor(std::function<void(bool)> callback) {
  return [callback = std::move(callback)](std::any result) {
    // Any value, EmptyResponse included, reports true; only an empty std::any reports false.
    if (callback) callback(result.has_value());
  };
}

void ApiClient::sendWithTokenRefresh(const std::optional<ServerConnectionConfig>& server, const char* helper,
                                     const std::string& endpoint, HttpMethod method, std::optional<JsonBody> body,
                                     ResultType resultType, bool booleanResult, AnyCallback callback) {
  if (!server) {
    logError("Server config not set");
    callback({});
    return;
  }
  // Reading the token may move an old one into the keychain as a side effect.
  const std::string token = server->token();
  // A removed connection has no token left: "Bearer " alone would still be a request.
  if (token.empty()) {
    logError("api request to " + loggable(endpoint) + " not sent: the server connection has no access token");
    callback({});
    return;
  }
  auto request = makeRequest(server->address, endpoint, method, body, token);
  // Boolean requests skip decoding even when their result type has a decoder.
  auto decode = booleanResult ? nullptr : resultType.decode;
  sendToServer(
      std::move(request), std::move(decode),
      [server = *server, helper = std::string(helper), token, endpoint, method, body = std::move(body),
       resultType = std::move(resultType), booleanResult, callback = std::move(callback)](Answer answer) mutable {
        // A 401 goes to the refresh path for boolean and value requests alike, and the callback
        // travels with it.
        if (answer.response && answer.response->status == 401) {
          logInfo(helper + ": 401 Unauthorized for request to " + loggable(endpoint) + " - attempting token refresh");
          handleTokenRefresh(server, token, endpoint, method, std::move(body), std::move(resultType),
                             std::move(callback));
          return;
        }
        // No response at all, or a value request whose body did not decode, is a failure reported
        // with an empty result.
        if (!answer.response || (!booleanResult && !answer.value)) {
          logError("api request to " + loggable(endpoint) + " failed");
          ltv::sys::printToConsole(answer.failure);
          return callback({});
        }
        if (!booleanResult) return callback(std::move(*answer.value));
        // Only a 2xx answer is a success: callers delete uploaded sessions on true. A 3xx here
        // is a redirect that was not followed (a POST that would have become a GET, say).
        if (const long status = answer.response->status; !isSuccess(status)) {
          logError("api request to " + loggable(endpoint) + " failed with status " + std::to_string(status));
          return callback({});
        }
        // A non-empty std::any, which booleanAdaptor turns into true.
        callback(EmptyResponse{});
      });
}

void ApiClient::patchResourceWithTokenRefresh(const std::string& endpoint, const std::map<std::string, bool>& body,
                                              std::function<void(bool)> callback) {
  // The helper name appears only in log lines.
  sendWithTokenRefresh(currentServer(), "patchResourceWithTokenRefresh", endpoint, HttpMethod::Patch,
                       JsonBody{toJson(body).dump()}, ResultType::of<EmptyResponse>(), true,
                       booleanAdaptor(std::move(callback)));
}

void ApiClient::handleTokenRefresh(const ServerConnectionConfig& server, const std::string& sentToken,
                                   const std::string& endpoint, HttpMethod method, std::optional<JsonBody> body,
                                   ResultType resultType, AnyCallback callback) {
  // Read from the store afresh, so a connection removed since the request was sent fails here.
  const auto stored = storedConnection(server.id);
  if (!stored) {
    logError("handleTokenRefresh: No server config available");
    callback({});
    return;
  }
  WaitingRequest waiting{endpoint, method, std::move(body), std::move(resultType), std::move(callback)};
  {
    std::lock_guard lock(refreshMutex);
    // Joining a refresh under way: this request is retried or failed when that refresh's answer
    // comes.
    if (auto it = refreshesInFlight.find(server.id); it != refreshesInFlight.end()) {
      logInfo("handleTokenRefresh: Waiting for the refresh under way for server " + server.name);
      it->second.push_back(std::move(waiting));
      return;
    }
  }
  // A refresh that ended after this request was sent has already given the connection a new
  // token; a second refresh would spend the rotated refresh token for nothing.
  if (const auto current = stored->token(); !current.empty() && current != sentToken) {
    logInfo("handleTokenRefresh: Retrying original request with the token refreshed meanwhile");
    retryOriginalRequest(server, waiting.endpoint, waiting.method, std::move(waiting.body),
                         std::move(waiting.resultType), current, std::move(waiting.callback));
    return;
  }
  logInfo("handleTokenRefresh: Attempting to refresh auth tokens for server " + server.name);
  const auto refreshToken = SecureStorage().retrieveRefreshToken(server.id);
  if (!refreshToken) {
    logError("handleTokenRefresh: No refresh token available for server " + server.name);
    // With no refresh token the session is cleared the same way a failed refresh clears it.
    handleRefreshFailure(server);
    waiting.callback({});
    return;
  }
  logInfo("handleTokenRefresh: Retrieved refresh token, attempting to refresh access token");
  {
    std::lock_guard lock(refreshMutex);
    // This entry marks the refresh as under way; later 401s for the same connection queue behind
    // it.
    refreshesInFlight[server.id].push_back(std::move(waiting));
  }

  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = server.address + "/auth/refresh";
  // The refresh token travels as a header, and no body is sent.
  request.headers = {{"x-refresh-token", *refreshToken}, {"Content-Type", "application/json"}};
  request.keepsToItsOrigin = true;
  ltv::net::sendDecoding<RefreshResponse>(
      *ltv::net::HttpClient::shared(), std::move(request), mainQueue(), ltv::store::decodeJson<RefreshResponse>,
      [server, sentRefreshToken = *refreshToken](ltv::net::Decoded<RefreshResponse> answer) {
        std::vector<WaitingRequest> waiters;
        {
          std::lock_guard lock(refreshMutex);
          // Taking the waiters and erasing the key under the lock ends the in-flight state before
          // any retry, so a 401 arriving after this point starts a new refresh.
          waiters = std::move(refreshesInFlight[server.id]);
          refreshesInFlight.erase(server.id);
        }
        // Fails every waiter, including the request that started the refresh.
        auto giveUp = [&] {
          handleRefreshFailure(server);
          for (auto& w : waiters) w.callback({});
        };
        if (!answer.value) {
          logError("handleTokenRefresh: Refresh request failed for server " + server.name + ": " + answer.failure);
          return giveUp();
        }
        if (!answer.value->user || answer.value->user->accessToken.empty()) {
          logError("handleTokenRefresh: No access token in refresh response for server " + server.name);
          return giveUp();
        }
        const auto& user = *answer.value->user;
        // A line break in a token would add headers of the server's choosing to every request.
        if (!isHeaderSafe(user.accessToken) || (user.refreshToken && !isHeaderSafe(*user.refreshToken))) {
          logError("handleTokenRefresh: The refresh response for server " + server.name +
                   " holds a token with a control character");
          return giveUp();
        }
        logInfo("handleTokenRefresh: Successfully obtained new access token");
        // A connection removed meanwhile gets no secrets back into the keychain.
        if (storedConnection(server.id))
          updateTokens(user.accessToken, user.refreshToken.value_or(sentRefreshToken), server.id);
        logInfo("handleTokenRefresh: Retrying original request with new token");
        // Each retry checks the connection again, so for a removed connection every waiter fails
        // there.
        for (auto& w : waiters)
          retryOriginalRequest(server, w.endpoint, w.method, std::move(w.body), std::move(w.resultType),
                               user.accessToken, std::move(w.callback));
      });
}

void ApiClient::updateTokens(const std::string& accessToken, const std::string& refreshToken,
                             const std::string& serverConnectionConfigId) {
  SecureStorage storage;
  // Rewritten only when it differs from what the keychain returns; a failed read also differs and
  // so leads to a write.
  if (storage.retrieveRefreshToken(serverConnectionConfigId) != refreshToken) {
    const bool stored = storage.storeRefreshToken(serverConnectionConfigId, refreshToken);
    logInfo(std::string("updateTokens: Updated refresh token in secure storage. Stored=") +
            (stored ? "true" : "false"));
  }
  // The access token is written through the Database, not directly to the keychain.
  Database::shared().updateServerConnectionConfigToken(serverConnectionConfigId, accessToken);
  logInfo("updateTokens: Updated access token in server connection config");
  const auto connection = storedConnection(serverConnectionConfigId);
  logInfo("updateTokens: Successfully refreshed auth tokens for server " + (connection ? connection->name : "unknown"));
  // The web application takes the token for its current server's: another one's must not reach it.
  const auto current = Store::serverConfig();
  if (current && current->id == serverConnectionConfigId)
    notifyListener("onTokenRefresh", Json{{"accessToken", accessToken}});
}

void ApiClient::retryOriginalRequest(const ServerConnectionConfig& server, const std::string& endpoint,
                                     HttpMethod method, std::optional<JsonBody> body, ResultType resultType,
                                     const std::string& accessToken, AnyCallback callback) {
  // Checked again because the connection may have been removed while the refresh was under way.
  if (!storedConnection(server.id)) {
    logError("retryOriginalRequest: No server config available");
    callback({});
    return;
  }
  auto request = makeRequest(server.address, endpoint, method, body, accessToken);
  // Unlike the first send, the result type's decoder is passed here for boolean requests as well.
  sendToServer(std::move(request), resultType.decode, [callback = std::move(callback)](Answer answer) {
    // Status 0 stands for "no response" in the log line.
    const long status = answer.response ? answer.response->status : 0;
    if (!answer.response || !isSuccess(status)) {
      logError("retryOriginalRequest: Request failed with status " + std::to_string(status));
      return callback({});
    }
    const std::string& body = answer.response->body;
    if (body.empty()) {
      logInfo("retryOriginalRequest: Empty response with success status " + std::to_string(status));
      return callback({});
    }
    // Only a decoded value counts as a result; a 2xx answer with an empty or undecodable body
    // yields an empty one.
    if (answer.value) return callback(std::move(*answer.value));
    // The text itself stays out of the log: it may hold a token.
    if (ltv::isUtf8(body))
      logInfo("retryOriginalRequest: Got string response of " + std::to_string(body.size()) + " bytes");
    else logError("retryOriginalRequest: JSON decode failed: " + answer.failure);
    callback({});
  });
}

void ApiClient::handleRefreshFailure(const ServerConnectionConfig& server) {
  logInfo("handleRefreshFailure: Token refresh failed, clearing session");
  const auto current = Store::serverConfig();
  // A connection selected meanwhile keeps working: only the failed one's session ends.
  const bool wasCurrent = current && current->id == server.id;
  // Clearing the active index ends the session only when the failed connection is current; the
  // refresh token is removed either way.
  if (wasCurrent) Database::shared().setServerConnectionConfigActiveIndex(std::nullopt);
  SecureStorage().removeRefreshToken(server.id);
  if (wasCurrent) notifyListener("onTokenRefreshFailure", Json{{"error", "Token refresh failed"}});
}

void ApiClient::startPlaybackSession(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                     bool forceTranscode, std::function<void(PlaybackSession)> callback) {
  std::string endpoint = "api/items/" + escapedId(libraryItemId) + "/play";
  // Item "a/b" with episode "e 1" gives "api/items/a%2Fb/play/e%201".
  if (episodeId) endpoint += "/" + escapedId(*episodeId);
  // Read once here, so the stamp below names the connection the request went to.
  const auto server = currentServer();
  auto request = PlaybackSessionRequest::make(forceTranscode);
  auto stamp = [server, callback = std::move(callback)](std::optional<PlaybackSession> session) {
    if (!session) {
      logError("startPlaybackSession: Failed to create playback session");
      // On failure the callback still receives a default-constructed session (empty id) rather
      // than nothing.
      if (callback) callback(PlaybackSession{});
      return;
    }
    // The connection the request went to, not whichever is current when the answer comes.
    session->serverConnectionConfigId = server->id;
    session->serverAddress = server->address;
    if (callback) callback(std::move(*session));
  };
  sendWithTokenRefresh(server, "postResourceWithTokenRefresh", endpoint, HttpMethod::Post,
                       JsonBody{ltv::store::encodeJson(request).dump()}, ResultType::of<PlaybackSession>(), false,
                       valueAdaptor<PlaybackSession>(std::move(stamp)));
}

PlaybackSession ApiClient::startPlaybackSession(const std::string& libraryItemId,
                                                const std::optional<std::string>& episodeId, bool forceTranscode) {
  return waitForResult<PlaybackSession>(
      [&](auto done) { startPlaybackSession(libraryItemId, episodeId, forceTranscode, std::move(done)); });
}

void ApiClient::reportPlaybackProgress(const PlaybackReport& report, const std::string& sessionId,
                                       const ServerConnectionConfig& server, std::function<void(bool)> callback) {
  sendWithTokenRefresh(server, "postResourceWithTokenRefresh", "api/session/" + escapedId(sessionId) + "/sync",
                       HttpMethod::Post, JsonBody{ltv::store::encodeJson(report).dump()},
                       ResultType::of<EmptyResponse>(), true, booleanAdaptor(std::move(callback)));
}

bool ApiClient::reportPlaybackProgress(const PlaybackReport& report, const std::string& sessionId,
                                       const ServerConnectionConfig& server) {
  return waitForResult<bool>([&](auto done) { reportPlaybackProgress(report, sessionId, server, std::move(done)); });
}

void ApiClient::reportLocalPlaybackProgress(const PlaybackSession& session, const ServerConnectionConfig& server,
                                            std::function<void(bool)> callback) {
  sendWithTokenRefresh(server, "postResourceWithTokenRefresh", "api/session/local", HttpMethod::Post,
                       JsonBody{ltv::store::encodeJson(session).dump()}, ResultType::of<EmptyResponse>(), true,
                       booleanAdaptor(std::move(callback)));
}

bool ApiClient::reportLocalPlaybackProgress(const PlaybackSession& session, const ServerConnectionConfig& server) {
  return waitForResult<bool>([&](auto done) { reportLocalPlaybackProgress(session, server, std::move(done)); });
}

void ApiClient::reportAllLocalPlaybackSessions(const std::vector<PlaybackSession>& sessions,
                                               std::function<void(bool)> callback) {
  // The asynchronous form goes through postResourceWithTokenRefresh; the blocking form encodes the
  // payload itself and sends it to the current server.
  postResourceWithTokenRefresh("api/session/local-all", LocalPlaybackSessionSyncAllPayload::make(sessions),
                               std::move(callback));
}

bool ApiClient::reportAllLocalPlaybackSessions(const std::vector<PlaybackSession>& sessions) {
  return reportAllLocalPlaybackSessionsTo(
      currentServer(), ltv::store::encodeJson(LocalPlaybackSessionSyncAllPayload::make(sessions)).dump());
}

bool ApiClient::reportAllLocalPlaybackSessionsTo(const std::optional<ServerConnectionConfig>& server,
                                                 std::string payload) {
  return waitForResult<bool>([&](auto done) {
    // The payload text is moved into the body and sent to the given connection, which need not be
    // the current one.
    sendWithTokenRefresh(server, "postResourceWithTokenRefresh", "api/session/local-all", HttpMethod::Post,
                         JsonBody{std::move(payload)}, ResultType::of<EmptyResponse>(), true,
                         booleanAdaptor(std::move(done)));
  });
}

void ApiClient::getCurrentUser(std::function<void(std::optional<User>)> callback) {
  logInfo("getCurrentUser");
  getResourceWithTokenRefresh<User>("api/me", std::move(callback));
}

// The current server is read once, when the call is made.
std::optional<User> ApiClient::getCurrentUser() { return getCurrentUserOf(currentServer()); }

std::optional<User> ApiClient::getCurrentUserOf(const std::optional<ServerConnectionConfig>& server) {
  logInfo("getCurrentUser");
  return waitForResult<std::optional<User>>([&](auto done) {
    sendWithTokenRefresh(server, "getResourceWithTokenRefresh", "api/me", HttpMethod::Get, std::nullopt,
                         ResultType::of<User>(), false, valueAdaptor<User>(std::move(done)));
  });
}

void ApiClient::getLibraryItemWithProgress(const std::string& libraryItemId,
                                           const std::optional<std::string>& episodeId,
                                           std::function<void(std::optional<LibraryItem>)> callback) {
  std::string endpoint = "api/items/" + escapedId(libraryItemId) + "?expanded=1&include=progress";
  // The query separators stay as written and only the ids are escaped; loggable() drops everything
  // from "?" on in log lines.
  if (episodeId) endpoint += "&episodeId=" + escapedId(*episodeId);
  getResourceWithTokenRefresh<LibraryItem>(endpoint, std::move(callback));
}

std::optional<LibraryItem> ApiClient::getLibraryItemWithProgress(const std::string& libraryItemId,
                                                                 const std::optional<std::string>& episodeId) {
  return waitForResult<std::optional<LibraryItem>>(
      [&](auto done) { getLibraryItemWithProgress(libraryItemId, episodeId, std::move(done)); });
}

void ApiClient::updateMediaProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                    const std::map<std::string, bool>& payload, std::function<void(bool)> callback) {
  // The log shows "NIL" when no episode is given.
  logInfo("updateMediaProgress " + libraryItemId + " " + episodeId.value_or("NIL") + " " + describe(payload));
  std::string endpoint = "api/me/progress/" + escapedId(libraryItemId);
  // An empty episode id counts as none here; getLibraryItemWithProgress appends it even when
  // empty.
  if (episodeId && !episodeId->empty()) endpoint += "/" + escapedId(*episodeId);
  patchResourceWithTokenRefresh(endpoint, payload, std::move(callback));
}

bool ApiClient::updateMediaProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                    const std::map<std::string, bool>& payload) {
  return waitForResult<bool>(
      [&](auto done) { updateMediaProgress(libraryItemId, episodeId, payload, std::move(done)); });
}

void ApiClient::fetchImage(const std::string& url, std::function<void(std::optional<ltv::media::Image>)> callback) {
  // Goes through URLSession, so the request has no Authorization header from makeRequest.
  ltv::net::URLSession::shared().dataTask(url, [callback = std::move(callback)](HttpResult result) {
    // With no response, or no callback to call, nothing is called, so a failed fetch gets no
    // callback at all.
    if (!result.response || !callback) return;
    const auto& data = result.response->body;
    callback(ltv::media::decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())));
  });
}
