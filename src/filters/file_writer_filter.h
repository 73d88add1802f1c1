// The file writer at the end of a recording graph: one input pin, "in", that takes the
// multiplexer's byte stream (MEDIATYPE_Stream), the file name (IFileSinkFilter) and the file
// itself. The multiplexer upstream writes through IAviFileSink (filters/avi_file_sink.h): the
// writer creates the file with the AVI layer when the multiplexer starts it, appends the chunks it
// is given and closes the file when the multiplexer ends it (which stops after the writer: the
// graph stops downstream filters first), or at the latest when the writer is destroyed. A failed write (a full disk, a file size limit) stops the writing: the
// chunk that failed is cut off at the close and everything before it stays readable.
// Threads: IAviFileSink under the multiplexer's lock (any thread); the rest on the graph owner's
// thread. One lock guards the file and its name.
// Lifetime: a component object; the graph that holds it keeps it alive.
#pragma once

#include <memory>
#include <string>

#include "avi/writer.h"
#include "dshow/base_filter.h"
#include "dshow/capture_interfaces.h"
#include "dshow/input_pin.h"
#include "filters/avi_file_sink.h"
#include "platform/lock.h"

namespace vidane::filters {

class FileWriterFilter;

class FileWriterPin final : public dshow::BaseInputPin {
 public:
  explicit FileWriterPin(FileWriterFilter* filter);
  com::HRESULT CheckMediaType(const dshow::MediaType& type) override;
  // The multiplexer writes through IAviFileSink; samples are not expected.
  com::HRESULT Receive(dshow::IMediaSample* sample) override;
};

class FileWriterFilter final : public dshow::BaseFilter,
                               public dshow::IFileSinkFilter,
                               public IAviFileSink {
 public:
  static com::ComPtr<FileWriterFilter> Create();
  FileWriterFilter();

  VIDANE_COM_DELEGATE_UNKNOWN
  com::HRESULT NonDelegatingQueryInterface(const dshow::IID& iid, void** out) override;

  int GetPinCount() override { return 1; }
  dshow::BasePin* GetPin(int index) override { return index == 0 ? &pin_ : nullptr; }

  // IFileSinkFilter
  com::HRESULT SetFileName(std::string_view path, const dshow::MediaType* type) override
      EXCLUDES(file_lock_);
  com::HRESULT GetCurFile(std::string* path, dshow::MediaType* type) override
      EXCLUDES(file_lock_);

  // IAviFileSink
  com::HRESULT BeginFile(std::vector<avi::StreamSetup> streams) override EXCLUDES(file_lock_);
  com::HRESULT WriteChunk(std::size_t stream, std::span<const std::uint8_t> data,
                          bool key_frame) override EXCLUDES(file_lock_);
  com::HRESULT SetStreamRate(std::size_t stream, std::uint32_t scale,
                             std::uint32_t rate) override EXCLUDES(file_lock_);
  com::HRESULT EndFile() override EXCLUDES(file_lock_);

  // Options of the files it creates (tests lower the OpenDML limit).
  void SetWriterOptions(const avi::WriterOptions& options) EXCLUDES(file_lock_);

 private:
  ~FileWriterFilter() override;
  com::HRESULT CloseLocked() REQUIRES(file_lock_);

  FileWriterPin pin_;
  platform::Lock file_lock_;
  std::string path_ GUARDED_BY(file_lock_);
  avi::WriterOptions options_ GUARDED_BY(file_lock_);
  std::unique_ptr<avi::AviWriter> writer_ GUARDED_BY(file_lock_);
  bool failed_ GUARDED_BY(file_lock_) = false;
};

}  // namespace vidane::filters
