// A sound input for tests: bytes the test feeds are handed to the reader as they come, a read
// waits (real time, at most its bound) for bytes, and shapes can be refused as a device would.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <tuple>
#include <vector>

#include "platform/lock.h"
#include "platform/pcm_input.h"

namespace vidane::platform::testing {

class FakeSound {
 public:
  using Shape = std::tuple<std::uint32_t, std::uint16_t, std::uint16_t>;

  void Refuse(Shape shape) {
    LockHolder l(mu_);
    refused_.insert(shape);
  }
  void Feed(std::span<const std::uint8_t> bytes) {
    {
      LockHolder l(mu_);
      bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    }
    cv_.notify_all();
  }
  int Opened() {
    LockHolder l(mu_);
    return opened_;
  }
  int Open() {
    LockHolder l(mu_);
    return open_;
  }

  // An opener of inputs on this sound; `self` must outlive every input it opens.
  static PcmInputOpener Opener(const std::shared_ptr<FakeSound>& self) {
    return [self](std::uint32_t rate, std::uint16_t channels,
                  std::uint16_t bits) -> std::unique_ptr<PcmInput> {
      LockHolder l(self->mu_);
      if (self->refused_.count({rate, channels, bits})) return nullptr;
      ++self->opened_;
      ++self->open_;
      return std::make_unique<Input>(self, static_cast<std::size_t>(channels) * bits / 8);
    };
  }

 private:
  class Input final : public PcmInput {
   public:
    Input(std::shared_ptr<FakeSound> sound, std::size_t frame)
        : sound_(std::move(sound)), frame_(frame) {}
    ~Input() override {
      LockHolder l(sound_->mu_);
      --sound_->open_;
    }
    std::size_t Read(std::span<std::uint8_t> bytes, std::chrono::milliseconds wait) override {
      LockHolder l(sound_->mu_);
      WaitUntil(sound_->cv_, sound_->mu_, std::chrono::steady_clock::now() + wait,
                [&]() REQUIRES(sound_->mu_) { return sound_->bytes_.size() >= frame_; });
      std::size_t n = std::min(bytes.size(), sound_->bytes_.size());
      n -= n % frame_;
      std::copy_n(sound_->bytes_.begin(), n, bytes.begin());
      sound_->bytes_.erase(sound_->bytes_.begin(), sound_->bytes_.begin() + n);
      return n;
    }

   private:
    const std::shared_ptr<FakeSound> sound_;
    const std::size_t frame_;
  };

  Lock mu_;
  std::condition_variable cv_;
  std::deque<std::uint8_t> bytes_ GUARDED_BY(mu_);
  std::set<Shape> refused_ GUARDED_BY(mu_);
  int opened_ GUARDED_BY(mu_) = 0;
  int open_ GUARDED_BY(mu_) = 0;
};

}  // namespace vidane::platform::testing
