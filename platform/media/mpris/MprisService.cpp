/*
 * Publishes the player on the session bus through a Core that the service and its registered
 * observers share. start hands connect and disconnect to a GLibLoopThread; connect registers both
 * interfaces and claims the bus name. Now-playing and command-centre changes are posted onto that
 * loop, where they update MprisPlayerState and emit PropertiesChanged for the values that differ
 * from the ones last sent. Incoming method calls and Rate writes become RemoteCommandEvents run on
 * the command executor, and for method calls a PendingAnswer carries the D-Bus reply back once the
 * handler returns.
 */
#include "platform/media/mpris/MprisService.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>

#include <gio/gio.h>

#include "platform/media/DesktopConnections.hpp"
#include "platform/media/GLibLoopThread.hpp"
#include "platform/media/mpris/CoverArtCache.hpp"
#include "platform/media/mpris/MprisPlayerState.hpp"
#include "platform/system/RemoteControlEvents.hpp"

namespace ltv::media {

namespace {

constexpr const char* kObjectPath = "/org/mpris/MediaPlayer2";
constexpr const char* kRootInterface = "org.mpris.MediaPlayer2";
constexpr const char* kPlayerInterface = "org.mpris.MediaPlayer2.Player";

// Parsed in connect into the interface descriptions registered on the object path. GDBus checks
// incoming call arguments against these signatures, so methodCall can read parameters by these
// types.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.mpris.MediaPlayer2">
    <method name="Raise"/>
    <method name="Quit"/>
    <property name="CanQuit" type="b" access="read"/>
    <property name="CanRaise" type="b" access="read"/>
    <property name="HasTrackList" type="b" access="read"/>
    <property name="Identity" type="s" access="read"/>
    <property name="SupportedUriSchemes" type="as" access="read"/>
    <property name="SupportedMimeTypes" type="as" access="read"/>
  </interface>
  <interface name="org.mpris.MediaPlayer2.Player">
    <method name="Next"/>
    <method name="Previous"/>
    <method name="Pause"/>
    <method name="PlayPause"/>
    <method name="Stop"/>
    <method name="Play"/>
    <method name="Seek"><arg direction="in" name="Offset" type="x"/></method>
    <method name="SetPosition">
      <arg direction="in" name="TrackId" type="o"/>
      <arg direction="in" name="Position" type="x"/>
    </method>
    <method name="OpenUri"><arg direction="in" name="Uri" type="s"/></method>
    <signal name="Seeked"><arg name="Position" type="x"/></signal>
    <property name="PlaybackStatus" type="s" access="read"/>
    <property name="Rate" type="d" access="readwrite"/>
    <property name="Metadata" type="a{sv}" access="read"/>
    <property name="Volume" type="d" access="read"/>
    <property name="Position" type="x" access="read"/>
    <property name="MinimumRate" type="d" access="read"/>
    <property name="MaximumRate" type="d" access="read"/>
    <property name="CanGoNext" type="b" access="read"/>
    <property name="CanGoPrevious" type="b" access="read"/>
    <property name="CanPlay" type="b" access="read"/>
    <property name="CanPause" type="b" access="read"/>
    <property name="CanSeek" type="b" access="read"/>
    <property name="CanControl" type="b" access="read"/>
  </interface>
</node>)";

// The player's properties whose changes are signalled; Position is read when wanted.
constexpr const char* kSignalledProperties[] = {"PlaybackStatus", "Rate",      "Metadata",      "MinimumRate",
                                                "MaximumRate",    "CanGoNext", "CanGoPrevious", "CanPlay",
                                                "CanPause",       "CanSeek"};

constexpr const char* kLogCategory = "MediaControls";
// Flags handed to logOnce, one per message kind, shared by every service in the process.
std::atomic<bool> loggedNoBus{false};
std::atomic<bool> loggedNameTaken{false};

// Rounds to the nearest microsecond, e.g. 1.2345678 s gives 1234568.
std::int64_t microseconds(double seconds) { return std::int64_t(std::llround(seconds * 1e6)); }

GVariant* utf8String(const std::string& text) {
  // D-Bus strings must be valid UTF-8, so invalid sequences are replaced rather than the whole
  // value being dropped.
  gchar* valid = g_utf8_make_valid(text.c_str(), gssize(text.size()));
  GVariant* value = g_variant_new_string(valid);
  g_free(valid);
  return value;
}

// The answer to one method call, given once: by the command's handler, or, when the command
// never ran, as an error when the last holder lets it go.
class PendingAnswer {
 public:
  explicit PendingAnswer(GDBusMethodInvocation* invocation)
      : invocation_(G_DBUS_METHOD_INVOCATION(g_object_ref(invocation))) {}
  ~PendingAnswer() {
    if (invocation_) fail(MprisService::commandFailedError, "the player went away before the command ran");
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;

  void answer(RemoteCommandStatus status) {
    switch (status) {
      case RemoteCommandStatus::success:
        // exchange clears invocation_ first, so the reply is sent at most once and the destructor
        // finds nothing left to fail. The returning call also consumes the reference taken in the
        // constructor.
        if (auto invocation = std::exchange(invocation_, nullptr))
          g_dbus_method_invocation_return_value(invocation, nullptr);
        break;
      case RemoteCommandStatus::noSuchContent:
        fail(MprisService::noSuchContentError, "the player has nothing this command applies to");
        break;
      case RemoteCommandStatus::commandFailed:
        fail(MprisService::commandFailedError, "the player could not carry out the command");
        break;
    }
  }

 private:
  void fail(const char* name, const char* message) {
    if (auto invocation = std::exchange(invocation_, nullptr))
      g_dbus_method_invocation_return_dbus_error(invocation, name, message);
  }
  GDBusMethodInvocation* invocation_;
};

}  // namespace

// The observer callbacks hold the core only weakly and lock it before posting, so they do nothing
// once the service has released it.
struct MprisService::Core : std::enable_shared_from_this<Core> {
  Core(std::shared_ptr<NowPlayingCenter> nowPlaying, std::shared_ptr<RemoteCommandCenter> commands,
       dispatch::Executor& commandQueue, MprisSettings settings)
      : nowPlaying(std::move(nowPlaying)),
        commands(std::move(commands)),
        commandQueue(commandQueue),
        settings(std::move(settings)),
        covers(this->settings.coverFolder.empty() ? CoverArtCache::defaultFolder() : this->settings.coverFolder) {}

  ~Core() {
    // Drops the references that g_variant_ref_sink took when the values were recorded in
    // published.
    for (auto& [name, value] : published) g_variant_unref(value);
  }

  void start() {
    // The loop is created before the observers below, since their callbacks post onto it.
    loop = std::make_unique<GLibLoopThread>([this] { return connect(); }, [this] { disconnect(); });
    // The observers hold the core weakly: the posted tasks run on the loop, which stop() ends
    // before the core can go.
    std::weak_ptr<Core> weak = weak_from_this();
    // The time runs from the moment of publication, not from the moment the loop gets to it.
    nowPlayingObservation = nowPlaying->observe([weak](const NowPlayingCenter::Publication& publication) {
      // The publication, with its own timestamp, is copied into the task, so the loop sees it
      // exactly as it was published.
      if (auto core = weak.lock())
        core->loop->post([core = core.get(), publication] { core->nowPlayingChanged(publication); });
    });
    commandsObservation = commands->observeChanges([weak] {
      // A change in the command centre can alter the Can* flags or the rate range, so every
      // signalled property is recomputed.
      if (auto core = weak.lock()) core->loop->post([core = core.get()] { core->publishChanges(); });
    });
  }

  void stop() {
    // Observations end before the loop stops, so no new task is posted to a loop that is ending.
    nowPlayingObservation.invalidate();
    commandsObservation.invalidate();
    loop->stop();
  }

  bool connect() {
    std::string why;
    connection = openBusConnection(false, why);
    if (!connection) {
      logOnce(loggedNoBus, kLogCategory,
              "Media controls: no session bus (" + why + "); the desktop's media controls are off");
      return false;
    }
    node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Captureless lambdas, turned into plain function pointers with +, dispatch method calls,
    // property reads and property writes to the Core passed as user data.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation,
            gpointer self) { static_cast<Core*>(self)->methodCall(interface, method, parameters, invocation); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property, GError** error,
            gpointer self) -> GVariant* { return static_cast<Core*>(self)->property(interface, property, error); },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar* interface, const gchar* property,
            GVariant* value, GError** error, gpointer self) -> gboolean {
          return static_cast<Core*>(self)->setProperty(interface, property, value, error);
        },
        {}};
    // Registers one object per interface of the introspection, both on the same path. A failed
    // registration is skipped, and only successful ids are kept for disconnect.
    for (GDBusInterfaceInfo** interface = node->interfaces; *interface; ++interface) {
      guint id =
          g_dbus_connection_register_object(connection, kObjectPath, *interface, &vtable, this, nullptr, nullptr);
      if (id) registrations.push_back(id);
    }
    // Seeded from the current publication so that the baseline in published matches what is shown,
    // and the first publishChanges signals only real changes.
    const auto publication = nowPlaying->publication();
    state.update(publication.info, publication.at);
    for (const char* name : kSignalledProperties)
      published[name] = g_variant_ref_sink(property(kPlayerInterface, name, nullptr));
    own(settings.busName);
    return true;
  }

  void own(const std::string& name) {
    ownedName = name;
    // DO_NOT_QUEUE makes an already-owned name fail at once and call the lost handler, instead of
    // waiting in line for the name.
    ownerId = g_bus_own_name_on_connection(
        connection, name.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Core*>(self)->nameLost(); }, this, nullptr);
  }

  // Another instance has the name: this one goes by an instance name of its own, as the
  // interface has desktops expect.
  void nameLost() {
    // Only the configured name falls back. Losing the instance name as well ends here, so the
    // fallback is tried once.
    if (ownedName != settings.busName) return;
    // Releases the first claim before the new own call overwrites ownerId.
    g_bus_unown_name(ownerId);
    // The process id keeps two instances apart, e.g. busName followed by .instance4242.
    const std::string instance = settings.busName + ".instance" + std::to_string(::getpid());
    logOnce(loggedNameTaken, kLogCategory,
            "Media controls: " + settings.busName + " is taken; publishing as " + instance);
    own(instance);
  }

  void disconnect() {
    if (!connection) return;
    // The name and the objects are released before the connection is flushed and closed, so queued
    // messages go out first.
    if (ownerId) g_bus_unown_name(ownerId);
    for (guint id : registrations) g_dbus_connection_unregister_object(connection, id);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    connection = nullptr;
    if (node) g_dbus_node_info_unref(node);
  }

  void nowPlayingChanged(const NowPlayingCenter::Publication& publication) {
    // A jump can be detected only by comparing against the state before this update, so update's
    // answer decides whether Seeked follows.
    const bool jumped = state.update(publication.info, publication.at);
    publishChanges();
    // Seeked is sent after PropertiesChanged, with the position read now, which includes the time
    // the task waited on the loop.
    if (jumped)
      g_dbus_connection_emit_signal(
          connection, nullptr, kObjectPath, kPlayerInterface, "Seeked",
          g_variant_new("(x)", microseconds(state.position(dispatch::Clock::current().now()))), nullptr);
  }

  // Recomputes every signalled property and compares it with the value last sent. Only the
  // differing ones go into a single PropertiesChanged signal, and its empty invalidated list means
  // the values are always sent inline.
  void publishChanges() {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    bool any = false;
    for (const char* name : kSignalledProperties) {
      GVariant* now = g_variant_ref_sink(property(kPlayerInterface, name, nullptr));
      // A name missing from published is inserted as null, which counts as changed.
      GVariant*& before = published[name];
      if (before && g_variant_equal(before, now)) {
        g_variant_unref(now);
        continue;
      }
      if (before) g_variant_unref(before);
      before = now;
      g_variant_builder_add(&changed, "{sv}", name, now);
      any = true;
    }
    if (!any) {
      // Frees what the builder's init allocated when no signal is built.
      g_variant_builder_clear(&changed);
      return;
    }
    g_dbus_connection_emit_signal(connection, nullptr, kObjectPath, "org.freedesktop.DBus.Properties",
                                  "PropertiesChanged", g_variant_new("(sa{sv}as)", kPlayerInterface, &changed, nullptr),
                                  nullptr);
  }

  // The track id is always present, with the no-track path standing in when nothing is shown. The
  // other entries are added only while there is an item and their value is known.
  GVariant* metadata() {
    GVariantBuilder entries;
    g_variant_builder_init(&entries, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&entries, "{sv}", "mpris:trackid", g_variant_new_object_path(state.trackId().c_str()));
    if (state.hasItem()) {
      if (auto length = state.duration())
        g_variant_builder_add(&entries, "{sv}", "mpris:length", g_variant_new_int64(microseconds(*length)));
      if (auto title = state.title()) g_variant_builder_add(&entries, "{sv}", "xesam:title", utf8String(*title));
      if (auto album = state.album()) g_variant_builder_add(&entries, "{sv}", "xesam:album", utf8String(*album));
      if (auto artist = state.artist()) {
        GVariant* one = utf8String(*artist);
        // xesam:artist is a list of strings, so the single artist is wrapped in a one-element
        // array.
        g_variant_builder_add(&entries, "{sv}", "xesam:artist", g_variant_new_array(G_VARIANT_TYPE_STRING, &one, 1));
      }
      // Reading Metadata may write or delete the cover file, and only a non-empty URL is added.
      if (auto url = covers.urlFor(state.artwork()); !url.empty())
        g_variant_builder_add(&entries, "{sv}", "mpris:artUrl", g_variant_new_string(url.c_str()));
    }
    return g_variant_builder_end(&entries);
  }

  std::pair<double, double> rateRange() const {
    // With no supported rates both bounds are 1; otherwise they are the smallest and largest
    // listed, e.g. {1, 0.5, 2} gives 0.5 to 2.
    auto rates = commands->supportedPlaybackRates();
    if (rates.empty()) return {1.0, 1.0};
    auto [low, high] = std::minmax_element(rates.begin(), rates.end());
    return {*low, *high};
  }

  // Serves GDBus reads and also the comparisons in publishChanges, where error is null. An unknown
  // name sets the error and returns null.
  GVariant* property(const gchar* interface, const gchar* name, GError** error) {
    const std::string property = name;
    if (std::string(interface) == kRootInterface) {
      if (property == "CanQuit" || property == "CanRaise" || property == "HasTrackList")
        return g_variant_new_boolean(FALSE);
      if (property == "Identity") return utf8String(settings.identity);
      if (property == "SupportedUriSchemes" || property == "SupportedMimeTypes") return g_variant_new_strv(nullptr, 0);
    } else {
      if (property == "PlaybackStatus") return g_variant_new_string(state.playbackStatus().c_str());
      if (property == "Rate") return g_variant_new_double(state.rate());
      if (property == "Metadata") return metadata();
      if (property == "Volume") return g_variant_new_double(1.0);
      // Computed at the moment of the read, since Position is not signalled and runs on between
      // publications.
      if (property == "Position")
        return g_variant_new_int64(microseconds(state.position(dispatch::Clock::current().now())));
      if (property == "MinimumRate") return g_variant_new_double(rateRange().first);
      if (property == "MaximumRate") return g_variant_new_double(rateRange().second);
      if (property == "CanGoNext") return g_variant_new_boolean(commands->isEnabled(RemoteCommandKind::nextTrack));
      if (property == "CanGoPrevious")
        return g_variant_new_boolean(commands->isEnabled(RemoteCommandKind::previousTrack));
      if (property == "CanPlay") return g_variant_new_boolean(commands->isEnabled(RemoteCommandKind::play));
      if (property == "CanPause") return g_variant_new_boolean(commands->isEnabled(RemoteCommandKind::pause));
      if (property == "CanSeek")
        return g_variant_new_boolean(commands->isEnabled(RemoteCommandKind::changePlaybackPosition));
      if (property == "CanControl") return g_variant_new_boolean(TRUE);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  gboolean setProperty(const gchar* interface, const gchar* name, GVariant* value, GError** error) {
    // Only Player.Rate is writable; every other property answers read-only.
    if (std::string(interface) != kPlayerInterface || std::string(name) != "Rate") {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_PROPERTY_READ_ONLY, "%s cannot be written", name);
      return FALSE;
    }
    const double rate = g_variant_get_double(value);
    const auto [low, high] = rateRange();
    // The interface asks a rate of 0 to act as a pause.
    if (rate != 0 && !(rate >= low && rate <= high)) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "the rate %g is outside %g to %g", rate, low, high);
      return FALSE;
    }
    if (!sys::isReceivingRemoteControlEvents()) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "the player takes no remote commands now");
      return FALSE;
    }
    RemoteCommandEvent event =
        rate == 0 ? RemoteCommandEvent{RemoteCommandKind::pause, {}}
                  : RemoteCommandEvent{RemoteCommandKind::changePlaybackRate, ChangePlaybackRateEvent{float(rate)}};
    // The write answers TRUE at once. The command runs later on the executor, and its status is
    // not passed back to the caller.
    commandQueue.async([commands = commands, event] { commands->send(event); });
    return TRUE;
  }

  void methodCall(const gchar* interface, const gchar* name, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string method = name;
    if (std::string(interface) == kRootInterface) {
      g_dbus_method_invocation_return_value(invocation, nullptr);  // neither raising nor quitting is offered
      return;
    }
    if (method == "OpenUri") {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NotSupported",
                                                 "the player opens no URIs");
      return;
    }
    // Checked after OpenUri, so that method always answers NotSupported.
    if (!sys::isReceivingRemoteControlEvents()) {
      g_dbus_method_invocation_return_dbus_error(invocation, notReceivingError,
                                                 "the player takes no remote commands now");
      return;
    }
    std::optional<RemoteCommandEvent> event;
    // Stop is sent as the same pause command as Pause.
    if (method == "Play") event = RemoteCommandEvent{RemoteCommandKind::play, {}};
    else if (method == "Pause" || method == "Stop") event = RemoteCommandEvent{RemoteCommandKind::pause, {}};
    else if (method == "PlayPause") event = RemoteCommandEvent{RemoteCommandKind::togglePlayPause, {}};
    else if (method == "Next") event = RemoteCommandEvent{RemoteCommandKind::nextTrack, {}};
    else if (method == "Previous") event = RemoteCommandEvent{RemoteCommandKind::previousTrack, {}};
    else if (method == "Seek") {
      gint64 offset = 0;
      g_variant_get(parameters, "(x)", &offset);
      // The offset is in microseconds relative to the running position. E.g. at 30 s an offset of
      // -45000000 gives 0, and a target past the duration is held at the end.
      double target = std::max(0.0, state.position(dispatch::Clock::current().now()) + double(offset) / 1e6);
      if (auto length = state.duration()) target = std::min(target, *length);
      event = RemoteCommandEvent{RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{target}};
    } else if (method == "SetPosition") {
      const gchar* track = nullptr;
      gint64 position = 0;
      // &o borrows the path string from parameters without copying, valid while parameters lives.
      g_variant_get(parameters, "(&ox)", &track, &position);
      const double seconds = double(position) / 1e6;
      // A position for another track, or outside this one, is to be ignored.
      auto length = state.duration();
      // trackId includes the chapter suffix, so a position sent for another chapter of the same
      // item is ignored too.
      if (!state.hasItem() || state.trackId() != track || seconds < 0 || (length && seconds > *length)) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
      }
      event = RemoteCommandEvent{RemoteCommandKind::changePlaybackPosition, ChangePlaybackPositionEvent{seconds}};
    }
    // Created before the event check, so any call that gets here is answered once, by the handler
    // or by the destructor.
    auto answer = std::make_shared<PendingAnswer>(invocation);
    if (!event) return;  // the introspection lets no other method through; answered as failed
    // The task keeps the shared answer alive. If the task is dropped without running, the last
    // release answers with CommandFailed.
    commandQueue.async([commands = commands, event = *event, answer] { answer->answer(commands->send(event)); });
  }

  const std::shared_ptr<NowPlayingCenter> nowPlaying;
  const std::shared_ptr<RemoteCommandCenter> commands;
  // Referenced, not owned; the executor must outlive the service.
  dispatch::Executor& commandQueue;
  const MprisSettings settings;
  Observation nowPlayingObservation;
  Observation commandsObservation;

  // The loop's thread only.
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<guint> registrations;
  guint ownerId = 0;
  std::string ownedName;
  MprisPlayerState state;
  CoverArtCache covers;
  // Last value sent for each signalled property, each a strong reference, so that only differences
  // are signalled.
  std::map<std::string, GVariant*> published;

  // Declared last, so it is destroyed before the connection, state and cache fields that its tasks
  // use.
  std::unique_ptr<GLibLoopThread> loop;
};

MprisService::MprisService(std::shared_ptr<NowPlayingCenter> nowPlaying, std::shared_ptr<RemoteCommandCenter> commands,
                           dispatch::Executor& commandQueue, MprisSettings settings)
    : core_(std::make_shared<Core>(std::move(nowPlaying), std::move(commands), commandQueue, std::move(settings))) {
  // Called after construction because start uses weak_from_this, which works only once a
  // shared_ptr owns the core.
  core_->start();
}

// Tasks already handed to the executor hold their own shared references to the command centre and
// to their answers.
MprisService::~MprisService() { core_->stop(); }

}  // namespace ltv::media
