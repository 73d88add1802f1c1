// A worker thread that takes one request at a time from its controllers and answers each.
//
// A controller calls CallWorker(request), which waits for the answer (callers are served one
// after the other). The worker reads the pending request with GetRequest (waits) or CheckRequest
// (does not wait); both leave it pending, so a loop can notice a request, leave, and let an outer
// loop handle the same request. Reply answers it and clears it. RequestEvent is set while a
// request is pending, so the worker can wait for a request and for events of its own at once
// (WaitForAny).
// Threads: CallWorker from any thread but the worker; GetRequest, CheckRequest and Reply on the
// worker; Create and Close on the thread that owns the worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <thread>

#include "dshow/event.h"
#include "dshow/status.h"
#include "platform/lock.h"

namespace vidane::dshow {

class WorkerThread {
 public:
  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;
  ~WorkerThread() { Close(); }

  // Starts `body` on a new thread. False when a thread already runs.
  bool Create(std::function<void()> body) EXCLUDES(lock_);
  // Waits for the thread to end and forgets it.
  void Close() EXCLUDES(lock_);
  bool ThreadExists() EXCLUDES(lock_);

  // Sends a request and waits for its answer; E_FAIL when the thread ends without answering.
  HRESULT CallWorker(std::uint32_t request) EXCLUDES(call_lock_, lock_);
  std::uint32_t GetRequest() EXCLUDES(lock_);
  bool CheckRequest(std::uint32_t* request) EXCLUDES(lock_);
  void Reply(HRESULT result) EXCLUDES(lock_);
  Event& RequestEvent() { return request_event_; }

 private:
  platform::Lock call_lock_ ACQUIRED_BEFORE(lock_);
  platform::Lock lock_;
  std::condition_variable changed_;
  Event request_event_{Event::ResetMode::kManual};
  std::thread thread_ GUARDED_BY(lock_);
  bool running_ GUARDED_BY(lock_) = false;  // the body has not returned yet
  bool pending_ GUARDED_BY(lock_) = false;
  bool answered_ GUARDED_BY(lock_) = false;
  std::uint32_t request_ GUARDED_BY(lock_) = 0;
  HRESULT result_ GUARDED_BY(lock_) = com::S_OK;
};

}  // namespace vidane::dshow
