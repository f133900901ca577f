#pragma once

// How far the listener has got: the player's time recorded in its session, in the local media
// progress of a downloaded item, and on the server.
class PlayerProgress {
 public:
  PlayerProgress() = delete;

  // Runs on the caller's thread (the engine starts it as a task of its own); never fails.
  static void syncFromPlayer(double currentTime, bool includesPlayProgress, bool isStopping);
};
