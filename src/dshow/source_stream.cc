/*
 * Carries samples from FillBuffer to the downstream pin on a worker thread, steered by commands
 * that make their sender wait until the thread calls Reply. ThreadProc takes commands with
 * GetRequest, while DoBufferProcessingLoop looks for them with CheckRequest between buffers.
 * Active and Inactive send theirs with the pin lock held, so a command that got no Reply would
 * block the filter as well.
 */
#include "dshow/source_stream.h"

#include <chrono>
#include <thread>

#include "dshow/source_filter.h"

namespace vidane::dshow {

SourceStream::SourceStream(SourceFilter* filter, std::string_view name)
    : BaseOutputPin(filter, filter->FilterLock(), name), source_(filter) {}

SourceStream::~SourceStream() {
  // A pin destroyed while its thread runs (the filter torn down without Stop) ends it first.
  if (worker_.ThreadExists()) {
    Stop();
    Exit();
    worker_.Close();
  }
}

HRESULT SourceStream::GetMediaType(int position, MediaType* type) {
  if (!type) return com::E_POINTER;
  if (position < 0) return com::E_INVALIDARG;
  // A success code that ends the enumeration: position 0 gives the type, position 1 gives this.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(type);
}

HRESULT SourceStream::GetMediaType(MediaType*) { return com::E_UNEXPECTED; }

HRESULT SourceStream::CheckMediaType(const MediaType& type) {
  MediaType mine;
  if (GetMediaType(&mine) != com::S_OK) return com::E_INVALIDARG;
  return mine == type ? com::S_OK : com::E_INVALIDARG;
}

HRESULT SourceStream::Active() {
  RecursiveLockHolder h(PinLock());
  // An unconnected pin gets no thread and must not keep the filter from starting.
  if (!IsConnected()) return com::S_OK;
  HRESULT hr = BaseOutputPin::Active();
  if (com::Failed(hr)) return hr;
  // The thread has to exist before Init, which waits for its answer.
  if (!worker_.Create([this] { ThreadProc(); })) return com::E_FAIL;
  hr = Init();
  if (com::Failed(hr)) return hr;
  return Pause();
}

HRESULT SourceStream::Inactive() {
  RecursiveLockHolder h(PinLock());
  if (!IsConnected()) return com::S_OK;
  // Decommit first: a thread waiting for a buffer wakes and sees the stop request.
  HRESULT hr = BaseOutputPin::Inactive();
  if (com::Failed(hr)) return hr;
  if (worker_.ThreadExists()) {
    // The processing loop answers CMD_EXIT with E_UNEXPECTED and carries on, so CMD_STOP must
    // first bring the thread back to ThreadProc.
    hr = Stop();
    if (com::Failed(hr)) return hr;
    hr = Exit();
    if (com::Failed(hr)) return hr;
    worker_.Close();
  }
  return com::S_OK;
}

bool SourceStream::CheckRequest(Command* command) {
  std::uint32_t request = 0;
  if (!worker_.CheckRequest(&request)) return false;
  if (command) *command = static_cast<Command>(request);
  return true;
}

void SourceStream::ThreadProc() {
  Command command;
  do {
    command = GetRequest();
    if (command != CMD_INIT) Reply(com::E_UNEXPECTED);
  } while (command != CMD_INIT);

  HRESULT hr = OnThreadCreate();
  if (com::Failed(hr)) {
    // Cleanup comes before the Reply, so it is finished by the time Init returns the error to
    // Active.
    OnThreadDestroy();
    Reply(hr);
    return;
  }
  Reply(com::S_OK);

  do {
    command = GetRequest();
    switch (command) {
      case CMD_EXIT:
        Reply(com::S_OK);
        break;
      case CMD_RUN:
      case CMD_PAUSE:
        // Answered before the loop starts, because the loop may run until CMD_STOP and the sender
        // would wait all that time.
        Reply(com::S_OK);
        DoBufferProcessingLoop();
        break;
      case CMD_STOP:
        Reply(com::S_OK);
        break;
      default:
        Reply(com::E_NOTIMPL);
        break;
    }
  } while (command != CMD_EXIT);
  OnThreadDestroy();
}

HRESULT SourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  Command command;
  do {
    while (!CheckRequest(&command)) {
      ComPtr<IMediaSample> sample;
      HRESULT hr = GetDeliveryBuffer(sample.ReleaseAndGetAddressOf(), nullptr, nullptr, 0);
      if (com::Failed(hr)) {
        // Decommitted: the stop request is on its way.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      hr = FillBuffer(sample.Get());
      if (hr == com::S_OK) {
        hr = Deliver(sample.Get());
        // Only the loop ends; the thread returns to ThreadProc and still answers CMD_STOP and
        // CMD_EXIT.
        if (hr != com::S_OK) return com::S_OK;  // downstream refused: stop quietly
      } else if (hr == com::S_FALSE) {
        sample = nullptr;
        DeliverEndOfStream();
        return com::S_OK;
      } else {
        sample = nullptr;
        DeliverEndOfStream();
        Filter()->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    // Running and paused look the same to this loop, so either command is just acknowledged and
    // filling goes on.
    if (command == CMD_RUN || command == CMD_PAUSE) {
      Reply(com::S_OK);
    } else if (command != CMD_STOP) {
      Reply(com::E_UNEXPECTED);
    }
  } while (command != CMD_STOP);
  return com::S_FALSE;
}

}  // namespace vidane::dshow
