// Delivery from an output pin to the input pin it is connected to, either on the calling thread
// or through a queue served by a thread of its own. In automatic mode the queue is used only when
// the input pin says that its Receive may block (ReceiveCanBlock S_OK).
//
// Receive and ReceiveMultiple take over one reference per sample and release it once delivered
// (or discarded). Samples are delivered in batches of `batch_size` (ReceiveMultiple); with inexact
// batches a call also delivers a partial batch. A failed delivery is remembered: later samples are
// discarded with that result until EndFlush or Reset. BeginFlush discards what is queued and passes
// the flush on at once; EndFlush waits until the queue thread is idle, then passes it on. End of
// stream and new segments keep their place among the samples.
// Threads: one producing thread (the output pin's streaming thread) calls Receive*, EOS and
// NewSegment; the flush calls may come from another thread. Destruction ends the queue thread and
// releases what is still queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "dshow/filter_interfaces.h"
#include "platform/lock.h"

namespace vidane::dshow {

class OutputQueue {
 public:
  // `input` is the connected input pin. `hr` receives S_OK or the reason it cannot deliver.
  // `priority` is accepted for the callers' sake; the queue thread runs at normal priority.
  OutputQueue(IPin* input, HRESULT* hr, bool auto_mode = true, bool queue = true,
              std::int32_t batch_size = 1, bool batch_exact = false, std::int32_t list_size = 10,
              int priority = 0);
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  ~OutputQueue();

  HRESULT Receive(IMediaSample* sample);
  HRESULT ReceiveMultiple(IMediaSample** samples, std::int32_t count, std::int32_t* processed);
  void EOS();
  void BeginFlush();
  void EndFlush();
  void NewSegment(ReferenceTime start, ReferenceTime stop, double rate);
  // Delivers a partial batch now.
  void SendAnyway();
  // Clears a remembered delivery failure.
  void Reset();
  // Nothing queued, batched or being delivered.
  bool IsIdle();
  bool IsQueued() const { return queued_; }

 private:
  struct Item {
    enum Kind { kSample, kEndOfStream, kSegment, kSend, kReset } kind;
    IMediaSample* sample = nullptr;  // one reference, for kSample
    ReferenceTime start = 0;
    ReferenceTime stop = 0;
    double rate = 1.0;
  };

  void Push(Item item) EXCLUDES(lock_);
  void ThreadLoop() EXCLUDES(lock_);
  // Delivers and releases `batch`; returns the delivery result.
  HRESULT DeliverBatch(std::vector<IMediaSample*>& batch);
  static void ReleaseAll(std::vector<IMediaSample*>& samples);

  ComPtr<IPin> pin_;
  ComPtr<IMemInputPin> input_;
  bool queued_ = false;
  const std::int32_t batch_size_;
  const bool batch_exact_;

  platform::Lock lock_;
  std::condition_variable changed_;
  std::deque<Item> items_ GUARDED_BY(lock_);
  std::vector<IMediaSample*> batch_ GUARDED_BY(lock_);  // samples waiting for a full batch
  HRESULT result_ GUARDED_BY(lock_) = com::S_OK;
  bool flushing_ GUARDED_BY(lock_) = false;
  bool delivering_ GUARDED_BY(lock_) = false;
  bool terminate_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace vidane::dshow
