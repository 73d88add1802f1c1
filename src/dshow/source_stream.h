// Output pin of a source filter with its own streaming thread.
//
// The thread is created when the filter leaves Stopped (Active: commit the allocator, start the
// thread, CMD_INIT then CMD_PAUSE) and ended when it enters Stopped (Inactive: decommit, so that a
// thread waiting for a buffer wakes, then CMD_STOP and CMD_EXIT, then join). The thread's body:
// wait for CMD_INIT and run OnThreadCreate; then take commands: CMD_PAUSE and CMD_RUN answer and
// enter DoBufferProcessingLoop, CMD_STOP answers, CMD_EXIT answers and ends the thread (after
// OnThreadDestroy). DoBufferProcessingLoop calls OnThreadStartPlay, then until a command arrives
// fills (FillBuffer) and delivers one buffer after the other: S_FALSE from FillBuffer ends the
// stream (end of stream downstream), a failure also sends EC_ERRORABORT, a refused delivery ends
// the loop quietly. CMD_PAUSE and CMD_RUN are answered inside the loop; CMD_STOP leaves it
// unanswered for the body to answer.
//
// A pin may replace DoBufferProcessingLoop: it then waits on RequestEvent() (with WaitForAny, to
// include its own events), reads the command with CheckRequest and answers with Reply.
// Threads: FillBuffer and the On* hooks on the streaming thread; the rest as BaseOutputPin. The
// filter thread holds the filter lock while it waits for the streaming thread's answers, so the
// streaming thread must not take the filter lock (a lock of the pin's own serves its state).
#pragma once

#include <cstdint>

#include "dshow/output_pin.h"
#include "dshow/worker_thread.h"

namespace vidane::dshow {

class SourceFilter;

class SourceStream : public BaseOutputPin {
 public:
  enum Command : std::uint32_t { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };

  SourceStream(SourceFilter* filter, std::string_view name);
  ~SourceStream() override;

  HRESULT Active() override;
  HRESULT Inactive() override;
  // S_OK for position 0 with the type GetMediaType(MediaType*) gives; the common one-type case.
  HRESULT GetMediaType(int position, MediaType* type) override;
  // The single type of a one-type source; E_UNEXPECTED unless overridden.
  virtual HRESULT GetMediaType(MediaType* type);
  // Default: accepts exactly the single type.
  HRESULT CheckMediaType(const MediaType& type) override;

  // Fills `sample` with the next buffer: S_OK to deliver, S_FALSE at the end of the stream.
  virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
  virtual HRESULT OnThreadCreate() { return com::S_OK; }
  virtual HRESULT OnThreadDestroy() { return com::S_OK; }
  virtual HRESULT OnThreadStartPlay() { return com::S_OK; }
  virtual HRESULT DoBufferProcessingLoop();

  // Commands to the thread (from the filter's thread).
  HRESULT Init() { return worker_.CallWorker(CMD_INIT); }
  HRESULT Exit() { return worker_.CallWorker(CMD_EXIT); }
  HRESULT Run() { return worker_.CallWorker(CMD_RUN); }
  HRESULT Pause() { return worker_.CallWorker(CMD_PAUSE); }
  HRESULT Stop() { return worker_.CallWorker(CMD_STOP); }
  using BasePin::Run;

  // For the streaming thread.
  Command GetRequest() { return static_cast<Command>(worker_.GetRequest()); }
  bool CheckRequest(Command* command);
  void Reply(HRESULT result) { worker_.Reply(result); }
  Event& RequestEvent() { return worker_.RequestEvent(); }
  bool ThreadExists() { return worker_.ThreadExists(); }
  // Waits for the thread to end (after CMD_EXIT) and forgets it; for a pin that ends its thread
  // in an Inactive of its own.
  void CloseThread() { worker_.Close(); }
  SourceFilter* Source() const { return source_; }

 private:
  void ThreadProc();

  SourceFilter* const source_;
  WorkerThread worker_;
};

}  // namespace vidane::dshow
