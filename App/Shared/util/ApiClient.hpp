#pragma once

// The client of the media server's HTTP interface. No instances: every operation is static and
// talks to the server connection that is current when it is called. That connection is captured
// when a request is sent; its refresh, token update, retry and session stamp use it, never one
// selected meanwhile, so no token of one server reaches another.
//
// Answers arrive on the main queue (cover images: on the shared URL session's queue); a request
// made while no connection is current answers at once, on the caller's thread. Each operation
// comes in two styles: with a callback, or as a call that waits for the result on the calling
// thread (run it from a task; on the main thread it keeps the main loop going while it waits).

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "App/Shared/records/LibraryItem.hpp"
#include "App/Shared/records/PlaybackSession.hpp"
#include "App/Shared/records/ServerConnectionConfig.hpp"
#include "App/Shared/records/User.hpp"
#include "App/Shared/util/ServerPayloads.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/media/Image.hpp"
#include "platform/net/HttpMessage.hpp"
#include "platform/store/Record.hpp"

class ApiClient {
 public:
  ApiClient() = delete;

  // The token-event hook: "onTokenRefresh" with {"accessToken"} and "onTokenRefreshFailure"
  // with {"error"}, called on the main queue. Installed by the database plug-in when it loads.
  using TokenRefreshListener = std::function<void(const std::string& eventName, const ltv::Json& data)>;
  static void setTokenRefreshListener(TokenRefreshListener listener);
  static TokenRefreshListener tokenRefreshListener();

  // What an answer is decoded into, without its static type; an empty std::any is "absent".
  struct ResultType {
    std::function<std::any(const ltv::Json&)> decode;

    template <ltv::store::Record T>
    static ResultType of() {
      return {[](const ltv::Json& json) -> std::any { return ltv::store::decodeJson<T>(json); }};
    }
  };
  using AnyCallback = std::function<void(std::any)>;
  // A request's body: the JSON text of its value. A type of its own, as a Json value would
  // convert to a text of the wrong kind.
  struct JsonBody {
    std::string text;
  };

  // The request layer. The value helpers deliver a value for any status whose body decodes;
  // the boolean helpers deliver true only for a 2xx answer. A 401 goes to the token refresh.
  template <ltv::store::Record T>
  static void getResourceWithTokenRefresh(const std::string& endpoint, std::function<void(std::optional<T>)> callback) {
    sendWithTokenRefresh(currentServer(), "getResourceWithTokenRefresh", endpoint, ltv::net::HttpMethod::Get,
                         std::nullopt, ResultType::of<T>(), false, valueAdaptor(std::move(callback)));
  }
  template <ltv::store::Record T, ltv::store::Record Body>
  static void postResourceWithTokenRefresh(const std::string& endpoint, const Body& body,
                                           std::function<void(std::optional<T>)> callback) {
    sendWithTokenRefresh(currentServer(), "postResourceWithTokenRefresh", endpoint, ltv::net::HttpMethod::Post,
                         JsonBody{ltv::store::encodeJson(body).dump()}, ResultType::of<T>(), false,
                         valueAdaptor(std::move(callback)));
  }
  template <ltv::store::Record Body>
  static void postResourceWithTokenRefresh(const std::string& endpoint, const Body& body,
                                           std::function<void(bool)> callback) {
    sendWithTokenRefresh(currentServer(), "postResourceWithTokenRefresh", endpoint, ltv::net::HttpMethod::Post,
                         JsonBody{ltv::store::encodeJson(body).dump()}, ResultType::of<EmptyResponse>(), true,
                         booleanAdaptor(std::move(callback)));
  }
  static void patchResourceWithTokenRefresh(const std::string& endpoint, const std::map<std::string, bool>& body,
                                            std::function<void(bool)> callback);

  // The token refresh, on the main queue. Refreshes are coalesced per server connection: while
  // one is in flight, further 401 answers wait for it, then retry with its token or fail with it.
  static void handleTokenRefresh(const ServerConnectionConfig& server, const std::string& sentToken,
                                 const std::string& endpoint, ltv::net::HttpMethod method, std::optional<JsonBody> body,
                                 ResultType resultType, AnyCallback callback);
  // Stores both tokens of the connection; "onTokenRefresh" goes out only while it is the current one.
  static void updateTokens(const std::string& accessToken, const std::string& refreshToken,
                           const std::string& serverConnectionConfigId);
  static void retryOriginalRequest(const ServerConnectionConfig& server, const std::string& endpoint,
                                   ltv::net::HttpMethod method, std::optional<JsonBody> body, ResultType resultType,
                                   const std::string& accessToken, AnyCallback callback);
  // Gives up on the connection: removes its refresh token and, when it is still the current one,
  // clears the active index and sends "onTokenRefreshFailure".
  static void handleRefreshFailure(const ServerConnectionConfig& server);

  // An id as one path segment or query value of a URL: every byte but ASCII letters, digits,
  // "-", "_" and "~" as %XX, so that no id adds a segment, a query or a fragment, or cuts the URL.
  static std::string escapedId(std::string_view id);
  // The stored connection of the id; none once it was removed.
  static std::optional<ServerConnectionConfig> storedConnection(const std::string& id);

  // The operations. A failed session start delivers an empty session (empty id, no tracks).
  static void startPlaybackSession(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                   bool forceTranscode, std::function<void(PlaybackSession)> callback);
  static PlaybackSession startPlaybackSession(const std::string& libraryItemId,
                                              const std::optional<std::string>& episodeId, bool forceTranscode);

  // A session's reports go to the connection it was started on, whichever is current.
  static void reportPlaybackProgress(const PlaybackReport& report, const std::string& sessionId,
                                     const ServerConnectionConfig& server, std::function<void(bool)> callback);
  static bool reportPlaybackProgress(const PlaybackReport& report, const std::string& sessionId,
                                     const ServerConnectionConfig& server);

  static void reportLocalPlaybackProgress(const PlaybackSession& session, const ServerConnectionConfig& server,
                                          std::function<void(bool)> callback);
  static bool reportLocalPlaybackProgress(const PlaybackSession& session, const ServerConnectionConfig& server);

  static void reportAllLocalPlaybackSessions(const std::vector<PlaybackSession>& sessions,
                                             std::function<void(bool)> callback);
  static bool reportAllLocalPlaybackSessions(const std::vector<PlaybackSession>& sessions);

  static void getCurrentUser(std::function<void(std::optional<User>)> callback);
  static std::optional<User> getCurrentUser();

  static void getLibraryItemWithProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                         std::function<void(std::optional<LibraryItem>)> callback);
  static std::optional<LibraryItem> getLibraryItemWithProgress(const std::string& libraryItemId,
                                                               const std::optional<std::string>& episodeId);

  static void updateMediaProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                  const std::map<std::string, bool>& payload, std::function<void(bool)> callback);
  static bool updateMediaProgress(const std::string& libraryItemId, const std::optional<std::string>& episodeId,
                                  const std::map<std::string, bool>& payload);

  // Takes the server's newer progress into the current server's local records, then uploads that
  // server's stored sessions and deletes the uploaded ones no longer played (all of them on the
  // first sync). Every request goes to the connection current at the start, even when another is
  // selected meanwhile. Waits for its requests: run it from a task. Reports through the log only.
  static void syncLocalSessionsWithServer(bool isFirstSync);

  // A plain GET of the URL (a file URL too): no token, no refresh, no log line. The callback
  // runs on the shared URL session's queue only when data arrived, with no image when the data
  // is not one. Waiting for it would wait forever on a network error, so it has no waiting form.
  static void fetchImage(const std::string& url, std::function<void(std::optional<ltv::media::Image>)> callback);

 private:
  static std::optional<ServerConnectionConfig> currentServer();
  // The sync's requests: to the connection it started with, whichever is current meanwhile.
  static std::optional<User> getCurrentUserOf(const std::optional<ServerConnectionConfig>& server);
  // The payload as its JSON text (LocalPlaybackSessionSyncAllPayload::jsonText).
  static bool reportAllLocalPlaybackSessionsTo(const std::optional<ServerConnectionConfig>& server,
                                               std::string payload);
  static void sendWithTokenRefresh(const std::optional<ServerConnectionConfig>& server, const char* helper,
                                   const std::string& endpoint, ltv::net::HttpMethod method,
                                   std::optional<JsonBody> body, ResultType resultType, bool booleanResult,
                                   AnyCallback callback);

  template <class T>
  static AnyCallback valueAdaptor(std::function<void(std::optional<T>)> callback) {
    return [callback = std::move(callback)](std::any result) {
      if (!callback) return;
      if (!result.has_value()) return callback(std::nullopt);
      callback(std::any_cast<T>(std::move(result)));
    };
  }
  static AnyCallback booleanAdaptor(std::function<void(bool)> callback);
};
