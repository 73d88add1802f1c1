// Base for filters that keep their settings in a byte stream (IPersistStream). The stream starts
// with the software version as a 32-bit little-endian number; the filter's own data follows
// (WriteToStream / ReadFromStream). A filter derives from it besides BaseFilter, answers
// IPersistStream in its NonDelegatingQueryInterface, and declares GetClassID once in its own class
// body (the one method then serves IBaseFilter and IPersistStream alike).
// Threads: whoever loads or saves the filter; the dirty flag is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "dshow/persist_interfaces.h"

namespace vidane::dshow {

class PersistStream : public IPersistStream {
 public:
  HRESULT IsDirty() override { return dirty_.load() ? com::S_OK : com::S_FALSE; }
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, bool clear_dirty) override;
  HRESULT GetSizeMax(std::uint64_t* size) override;

  void SetDirty(bool dirty) { dirty_.store(dirty); }
  // The version read by the last Load.
  std::uint32_t FileVersion() const { return file_version_.load(); }

  // Helpers for the filter's data: exact reads and writes of 32-bit little-endian numbers.
  static HRESULT WriteInt(IStream* stream, std::int32_t value);
  static HRESULT ReadInt(IStream* stream, std::int32_t* value);

 protected:
  virtual ~PersistStream() = default;
  // The version written at the head of the stream.
  virtual std::uint32_t GetSoftwareVersion() { return 0; }
  virtual HRESULT WriteToStream(IStream*) { return com::S_OK; }
  virtual HRESULT ReadFromStream(IStream*) { return com::S_OK; }
  // Bytes of the filter's own data at most.
  virtual std::uint32_t SizeMax() { return 0; }

 private:
  std::atomic<bool> dirty_{false};
  std::atomic<std::uint32_t> file_version_{0};
};

}  // namespace vidane::dshow
