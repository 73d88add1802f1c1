/*
 * Accepts the byte-stream connection at the end of a recording graph, while the data itself
 * arrives through direct calls that put chunks into an AVI file. A name must be set before
 * BeginFile opens the writer; WriteChunk and SetStreamRate succeed only between that call and
 * EndFile. The writer, name, options and failure flag share one file lock, separate from the
 * filter lock the pin is built with.
 */
#include "filters/file_writer_filter.h"

#include <utility>

#include "dshow/media_guids.h"
#include "platform/log.h"

namespace vidane::filters {

using com::HRESULT;

// ---- pin ----

FileWriterPin::FileWriterPin(FileWriterFilter* filter)
    : BaseInputPin(filter, filter->FilterLock(), "in") {}

// S_FALSE is a success code, so a caller has to compare the result with S_OK to notice a refusal.
HRESULT FileWriterPin::CheckMediaType(const dshow::MediaType& type) {
  return type.major_type == dshow::MEDIATYPE_Stream ? com::S_OK : com::S_FALSE;
}

HRESULT FileWriterPin::Receive(dshow::IMediaSample*) { return com::E_NOTIMPL; }

// ---- filter ----

com::ComPtr<FileWriterFilter> FileWriterFilter::Create() {
  return com::ComPtr<FileWriterFilter>::Adopt(com::MakeObject<FileWriterFilter>());
}

FileWriterFilter::FileWriterFilter() : BaseFilter(nullptr, dshow::CLSID_FileWriter), pin_(this) {}

FileWriterFilter::~FileWriterFilter() {
  platform::LockHolder h(file_lock_);
  CloseLocked();
}

HRESULT FileWriterFilter::NonDelegatingQueryInterface(const dshow::IID& iid, void** out) {
  if (!out) return com::E_POINTER;
  if (iid == dshow::IFileSinkFilter::kIid) {
    return GetInterface(static_cast<dshow::IFileSinkFilter*>(this), out);
  }
  if (iid == IAviFileSink::kIid) return GetInterface(static_cast<IAviFileSink*>(this), out);
  return BaseFilter::NonDelegatingQueryInterface(iid, out);
}

HRESULT FileWriterFilter::SetFileName(std::string_view path, const dshow::MediaType*) {
  if (path.empty()) return com::E_INVALIDARG;
  platform::LockHolder h(file_lock_);
  // The name is fixed while a writer is open, so path_ names the file being written.
  if (writer_) return com::E_UNEXPECTED;
  path_ = std::string(path);
  return com::S_OK;
}

HRESULT FileWriterFilter::GetCurFile(std::string* path, dshow::MediaType* type) {
  if (!path) return com::E_POINTER;
  platform::LockHolder h(file_lock_);
  *path = path_;
  if (type) *type = dshow::MediaType(dshow::MEDIATYPE_Stream, dshow::MEDIASUBTYPE_Avi);
  return path_.empty() ? com::S_FALSE : com::S_OK;
}

void FileWriterFilter::SetWriterOptions(const avi::WriterOptions& options) {
  platform::LockHolder h(file_lock_);
  options_ = options;
}

HRESULT FileWriterFilter::BeginFile(std::vector<avi::StreamSetup> streams) {
  platform::LockHolder h(file_lock_);
  if (path_.empty()) {
    VIDANE_LOG_ERROR("recording", "file writer: no file name");
    return com::E_UNEXPECTED;
  }
  // Ends a file still open from an earlier start. Its close result is dropped, and the flag is
  // cleared below so that an old failed write does not block the new file.
  CloseLocked();
  failed_ = false;
  auto created = avi::AviWriter::Create(path_, std::move(streams), options_);
  if (!created.ok()) {
    // The AVI layer has logged what failed.
    failed_ = true;
    return com::E_FAIL;
  }
  writer_ = std::move(created.value());
  return com::S_OK;
}

HRESULT FileWriterFilter::WriteChunk(std::size_t stream, std::span<const std::uint8_t> data,
                                     bool key_frame) {
  platform::LockHolder h(file_lock_);
  // Stream numbers start at 0: with two streams, 0 and 1 pass and 2 is refused. After a failed
  // write later chunks end here, so the error below is logged once per file.
  if (!writer_ || failed_ || stream >= writer_->stream_count()) return com::E_FAIL;
  if (!writer_->WriteChunk(stream, data, key_frame).ok()) {
    // Nothing more goes in: a later chunk after a lost one would only make the file harder to
    // read, and a full disk stays full. The close keeps what was written before.
    failed_ = true;
    VIDANE_LOG_ERROR("recording", "%s: writing stopped after a failed write", path_.c_str());
    return com::E_FAIL;
  }
  return com::S_OK;
}

HRESULT FileWriterFilter::SetStreamRate(std::size_t stream, std::uint32_t scale,
                                        std::uint32_t rate) {
  platform::LockHolder h(file_lock_);
  if (!writer_ || stream >= writer_->stream_count()) return com::E_FAIL;
  writer_->SetStreamRate(stream, scale, rate);
  return com::S_OK;
}

HRESULT FileWriterFilter::EndFile() {
  platform::LockHolder h(file_lock_);
  return CloseLocked();
}

HRESULT FileWriterFilter::CloseLocked() {
  if (!writer_) return com::S_FALSE;
  const bool closed = writer_->Close().ok();
  // The writer goes even when Close fails: the close is not tried again, a second EndFile gets
  // S_FALSE, and SetFileName works again.
  writer_.reset();
  return closed ? com::S_OK : com::E_FAIL;
}

}  // namespace vidane::filters
