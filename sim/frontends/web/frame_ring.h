// The live stream's frames, from the simulation to any number of browsers, with bounded memory.
//
// The simulation publishes each frame into a ring of fixed size and never waits for a reader.
// Every reader keeps its own cursor (the sequence number of the next frame it wants); one that
// falls more than the ring's size behind (a slow or stuck browser) skips to the oldest frame
// still kept and is told how many it missed. close() wakes every waiting reader for good.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace boardsim::web {

class FrameRing {
 public:
  struct Batch {
    std::vector<std::string> frames;
    std::uint64_t next = 0;     // the cursor for the next read
    std::uint64_t dropped = 0;  // frames skipped before these
    bool closed = false;
  };

  explicit FrameRing(std::size_t capacity) : slots_(capacity ? capacity : 1) {}

  void publish(std::string frame) {
    {
      std::lock_guard lock(mutex_);
      slots_[next_ % slots_.size()] = std::move(frame);
      ++next_;
    }
    ready_.notify_all();
  }

  // The frames from `cursor` on; waits up to `wait` when there are none yet.
  Batch read_from(std::uint64_t cursor, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, wait, [&] { return closed_ || next_ > cursor; });
    Batch batch;
    batch.closed = closed_;
    const std::uint64_t oldest = next_ > slots_.size() ? next_ - slots_.size() : 0;
    if (cursor < oldest) {
      batch.dropped = oldest - cursor;
      cursor = oldest;
    }
    for (std::uint64_t i = cursor; i < next_; ++i) batch.frames.push_back(slots_[i % slots_.size()]);
    batch.next = std::max(cursor, next_);
    return batch;
  }

  // The sequence number of the oldest frame still kept.
  std::uint64_t oldest_sequence() const {
    std::lock_guard lock(mutex_);
    return next_ > slots_.size() ? next_ - slots_.size() : 0;
  }

  std::uint64_t next_sequence() const {
    std::lock_guard lock(mutex_);
    return next_;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<std::string> slots_;
  std::uint64_t next_ = 0;
  bool closed_ = false;
};

}  // namespace boardsim::web
