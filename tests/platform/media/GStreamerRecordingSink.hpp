#pragma once

// An audio sink of the tests' own, "ltvrecordingsink": it plays in real time (sync) and records,
// for every buffer it renders, the stream it belongs to (counted by stream starts) and the
// running time it covers, so that gaps and skipped audio between tracks can be measured where a
// listener would hear them.

#include <chrono>
#include <mutex>
#include <vector>

namespace ltv::test {

struct RenderedBuffer {
  int stream;    // 0 for the first stream the sink saw, 1 for the next, ...
  int flushes;   // before it: running time starts anew at each
  double start;  // running time, seconds
  double end;
};

class RecordingSink {
 public:
  // Registers the element once; what every instance renders goes to this one record.
  static RecordingSink& shared();
  void clear();  // also the hold below
  std::vector<RenderedBuffer> rendered() const;
  // As a sink slow under load: after each stream start the streaming thread waits that long
  // before the new stream's segment and audio.
  void holdAfterStreamStart(std::chrono::milliseconds hold);

  // Called by the element on its streaming thread.
  void streamStarted();  // after the stream-start message went out

  void flushed();
  void add(double start, double end);

 private:
  RecordingSink();
  mutable std::mutex mutex_;
  int stream_ = -1;
  int flushes_ = 0;
  std::chrono::milliseconds hold_{0};
  std::vector<RenderedBuffer> rendered_;
};

}  // namespace ltv::test
