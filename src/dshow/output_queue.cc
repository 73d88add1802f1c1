/*
 * Passes samples in batches to an input pin, either within the producer's call or from a queue
 * thread. In queued mode the producer appends items, and ThreadLoop takes them in order, gathers
 * samples in batch_ and delivers them; in direct mode ReceiveMultiple does the gathering and
 * delivering itself. Sample references move between items_, batch_ and local vectors until they
 * are released. DeliverBatch runs outside lock_, and the first failure is kept in result_, which
 * makes later samples be dropped.
 */
#include "dshow/output_queue.h"

namespace vidane::dshow {

OutputQueue::OutputQueue(IPin* input, HRESULT* hr, bool auto_mode, bool queue,
                         std::int32_t batch_size, bool batch_exact, std::int32_t list_size, int)
    : pin_(input), batch_size_(batch_size < 1 ? 1 : batch_size), batch_exact_(batch_exact) {
  HRESULT result = com::S_OK;
  if (!input) {
    result = com::E_POINTER;
  } else if (com::Failed(
                 input->QueryInterface(IMemInputPin::kIid, input_.ReleaseAndGetVoidAddressOf()))) {
    result = com::E_NOINTERFACE;
  } else {
    // Automatic mode overrides the queue argument. S_FALSE and errors both choose direct delivery.
    if (auto_mode) queue = input_->ReceiveCanBlock() == com::S_OK;
    queued_ = queue;
    if (queued_) {
      platform::LockHolder h(lock_);
      batch_.reserve(static_cast<std::size_t>(list_size > 0 ? list_size : 1));
      // queued_ and input_ are set before the thread starts and stay unchanged, so they are read
      // without the lock.
      thread_ = std::thread([this] { ThreadLoop(); });
    }
  }
  if (hr) *hr = result;
}

OutputQueue::~OutputQueue() {
  {
    platform::LockHolder h(lock_);
    terminate_ = true;
  }
  changed_.notify_all();
  // The thread may be in the middle of a delivery, so it is joined before the leftovers are
  // released. Markers still queued are not delivered.
  if (thread_.joinable()) thread_.join();
  platform::LockHolder h(lock_);
  for (Item& item : items_) {
    if (item.sample) item.sample->Release();
  }
  items_.clear();
  ReleaseAll(batch_);
}

void OutputQueue::ReleaseAll(std::vector<IMediaSample*>& samples) {
  for (IMediaSample* s : samples) s->Release();
  samples.clear();
}

HRESULT OutputQueue::DeliverBatch(std::vector<IMediaSample*>& batch) {
  HRESULT hr = com::S_OK;
  if (!batch.empty()) {
    std::int32_t processed = 0;
    hr = input_ ? input_->ReceiveMultiple(batch.data(), static_cast<std::int32_t>(batch.size()),
                                          &processed)
                : VFW_E_NOT_CONNECTED;
  }
  // The references go even when delivery fails, so the batch is empty on return.
  ReleaseAll(batch);
  return hr;
}

HRESULT OutputQueue::Receive(IMediaSample* sample) {
  std::int32_t processed = 0;
  return ReceiveMultiple(&sample, 1, &processed);
}

// Every sample's reference is taken over, dropped samples included, unless a null pointer is
// passed. processed counts the samples accepted, not those delivered.
HRESULT OutputQueue::ReceiveMultiple(IMediaSample** samples, std::int32_t count,
                                     std::int32_t* processed) {
  if (!samples || !processed) return com::E_POINTER;
  *processed = 0;
  std::vector<IMediaSample*> ready;
  HRESULT result;
  {
    platform::LockHolder h(lock_);
    result = result_;
    // Samples dropped by a flush are not an error in themselves; the call still returns result_.
    const bool accept = com::Succeeded(result) && !flushing_;
    for (std::int32_t i = 0; i < count; ++i) {
      if (!accept) {
        samples[i]->Release();
        continue;
      }
      if (queued_) {
        items_.push_back(Item{Item::kSample, samples[i]});
      } else {
        batch_.push_back(samples[i]);
      }
      ++*processed;
    }
    // A direct batch can exceed batch_size_: with size 4 and 3 samples waiting, a call with 2 more
    // delivers all 5 together.
    if (!queued_ && (static_cast<std::int32_t>(batch_.size()) >= batch_size_ ||
                     (!batch_exact_ && !batch_.empty()))) {
      ready.swap(batch_);
      delivering_ = true;
    }
  }
  if (queued_) {
    changed_.notify_all();
    // This result was read before the new samples were queued; if their delivery fails, a later
    // call reports it.
    return result;
  }
  if (!ready.empty()) {
    result = DeliverBatch(ready);
    platform::LockHolder h(lock_);
    delivering_ = false;
    if (com::Failed(result) && com::Succeeded(result_)) result_ = result;
  }
  return result;
}

void OutputQueue::Push(Item item) {
  {
    platform::LockHolder h(lock_);
    items_.push_back(item);
  }
  changed_.notify_all();
}

void OutputQueue::SendAnyway() {
  if (queued_) {
    Push(Item{Item::kSend});
    return;
  }
  std::vector<IMediaSample*> ready;
  {
    platform::LockHolder h(lock_);
    ready.swap(batch_);
  }
  HRESULT hr = DeliverBatch(ready);
  platform::LockHolder h(lock_);
  if (com::Failed(hr) && com::Succeeded(result_)) result_ = hr;
}

void OutputQueue::EOS() {
  if (queued_) {
    Push(Item{Item::kEndOfStream});
    return;
  }
  // Samples held back for an exact batch must reach the pin before the end of stream.
  SendAnyway();
  if (pin_) pin_->EndOfStream();
}

void OutputQueue::NewSegment(ReferenceTime start, ReferenceTime stop, double rate) {
  if (queued_) {
    Push(Item{Item::kSegment, nullptr, start, stop, rate});
    return;
  }
  SendAnyway();
  if (pin_) pin_->NewSegment(start, stop, rate);
}

void OutputQueue::BeginFlush() {
  std::vector<IMediaSample*> discard;
  {
    platform::LockHolder h(lock_);
    flushing_ = true;
    for (Item& item : items_) {
      if (item.sample) discard.push_back(item.sample);
    }
    // Markers go too, so an end of stream queued before the flush does not come out after it.
    items_.clear();
    discard.insert(discard.end(), batch_.begin(), batch_.end());
    batch_.clear();
  }
  // Released outside the lock, since a last Release returns the sample to its allocator and runs
  // code there.
  ReleaseAll(discard);
  // Sent without waiting for a running delivery, because this call is what lets a blocked Receive
  // downstream return.
  if (pin_) pin_->BeginFlush();
}

void OutputQueue::EndFlush() {
  {
    platform::LockHolder h(lock_);
    platform::Wait(changed_, lock_, [this]() REQUIRES(lock_) { return !delivering_; });
  }
  if (pin_) pin_->EndFlush();
  platform::LockHolder h(lock_);
  // Cleared only after the pin has ended its flush, so samples arriving until then are dropped.
  // Failures left over from the flush are forgotten with it.
  flushing_ = false;
  result_ = com::S_OK;
}

void OutputQueue::Reset() {
  if (queued_) {
    // Queued in order, so samples ahead of it are still dropped after a failure.
    Push(Item{Item::kReset});
    return;
  }
  platform::LockHolder h(lock_);
  result_ = com::S_OK;
}

bool OutputQueue::IsIdle() {
  platform::LockHolder h(lock_);
  return items_.empty() && batch_.empty() && !delivering_;
}

void OutputQueue::ThreadLoop() {
  lock_.lock();
  for (;;) {
    platform::Wait(changed_, lock_,
                   [this]() REQUIRES(lock_) { return terminate_ || !items_.empty(); });
    if (terminate_) break;
    Item item = items_.front();
    items_.pop_front();
    std::vector<IMediaSample*> ready;
    std::vector<IMediaSample*> discard;
    if (item.kind == Item::kSample) {
      if (com::Failed(result_)) {
        // After a failed delivery samples are dropped until the queue is reset.
        discard.push_back(item.sample);
      } else {
        batch_.push_back(item.sample);
        // Take the rest of a batch that is already waiting.
        while (static_cast<std::int32_t>(batch_.size()) < batch_size_ && !items_.empty() &&
               items_.front().kind == Item::kSample) {
          batch_.push_back(items_.front().sample);
          items_.pop_front();
        }
        // With batch_size_ 4 and 6 samples queued, one pass delivers 4 and the next gathers 2.
        // Those 2 go out at once if batches are inexact and nothing else is queued; otherwise they
        // stay in batch_ until more samples or a marker arrive.
        if (static_cast<std::int32_t>(batch_.size()) >= batch_size_ ||
            (!batch_exact_ && items_.empty())) {
          ready.swap(batch_);
        }
      }
    } else if (item.kind != Item::kReset) {
      ready.swap(batch_);  // a marker first delivers what is batched before it
    }
    // Set before unlocking, so that IsIdle does not report idle while the work is held only in
    // locals.
    delivering_ = true;
    lock_.unlock();
    ReleaseAll(discard);
    HRESULT hr = com::S_OK;
    if (!ready.empty()) hr = DeliverBatch(ready);
    if (item.kind == Item::kEndOfStream && pin_) pin_->EndOfStream();
    if (item.kind == Item::kSegment && pin_) pin_->NewSegment(item.start, item.stop, item.rate);
    lock_.lock();
    delivering_ = false;
    if (item.kind == Item::kReset) {
      result_ = com::S_OK;
    } else if (com::Failed(hr) && com::Succeeded(result_)) {
      result_ = hr;
    }
    // EndFlush waits on the same condition for delivering_ to clear.
    changed_.notify_all();
  }
  lock_.unlock();
}

}  // namespace vidane::dshow
