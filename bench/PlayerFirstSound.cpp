// The player's first sound, timed from outside as a whole process: plays one file with the
// program's own player (its module loaded on demand, as the program does) and ends once the sink
// has taken the first buffer. Run it beside gst-launch-1.0 with the same sink, once with the
// decoder the player picks (mpg123's for MP3) and once with gst-launch's own pick (libav's):
//   LTV_AUDIO_SINK='identity eos-after=1 ! fakesink sync=true' player_first_sound FILE
//   GST_PLUGIN_FEATURE_RANK=mpg123audiodec:MAX gst-launch-1.0 -q playbin uri=file://FILE \
//     audio-sink='identity eos-after=1 ! fakesink sync=true'
//   gst-launch-1.0 -q playbin uri=file://FILE audio-sink='identity eos-after=1 ! fakesink sync=true'
// (the identity ends the stream after its first buffer, so the item ends there).

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>

#include "platform/media/PlayerItem.hpp"
#include "platform/media/gstreamer/GStreamerPlayerModule.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: player_first_sound FILE\n", stderr);
    return 2;
  }
  auto player = ltv::media::gstreamerPlayerFactoryOnDemand(nullptr)();
  auto item = std::make_shared<ltv::media::PlayerItem>(
      ltv::media::UrlAsset{"file://" + std::filesystem::absolute(argv[1]).string(), {}});
  std::promise<void> ended;
  bool started = false;
  auto observation = player->observeCurrentItem([&](const std::shared_ptr<ltv::media::PlayerItem>& current) {
    if (current) started = true;
    else if (started) ended.set_value();
  });
  player->insert(item, nullptr);
  player->play();
  if (ended.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    std::fputs("player_first_sound: no sound within 30 s\n", stderr);
    return 1;
  }
  return item->status() == ltv::media::ItemStatus::failed ? 1 : 0;
}
