/*
 * Writes and reads settings as a version number followed by the derived filter's data, with Save
 * and Load visiting the two parts in the same order and stopping at the first failure.
 */
#include "dshow/persist_stream.h"

#include <cstring>

namespace vidane::dshow {

HRESULT PersistStream::WriteInt(IStream* stream, std::int32_t value) {
  if (!stream) return com::E_POINTER;
  std::uint8_t bytes[4];
  std::uint32_t v = static_cast<std::uint32_t>(value);
  // Lowest byte first, whatever the machine's own order: 258 (0x102) becomes 2, 1, 0, 0.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (8 * i));
  ULONG written = 0;
  HRESULT hr = stream->Write(bytes, sizeof bytes, &written);
  if (com::Failed(hr)) return hr;
  return written == sizeof bytes ? com::S_OK : com::E_FAIL;
}

HRESULT PersistStream::ReadInt(IStream* stream, std::int32_t* value) {
  if (!stream || !value) return com::E_POINTER;
  std::uint8_t bytes[4] = {};
  ULONG read = 0;
  HRESULT hr = stream->Read(bytes, sizeof bytes, &read);
  if (com::Failed(hr)) return hr;
  if (read != sizeof bytes) return com::E_FAIL;  // a short stream is refused, never half read
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t{bytes[i]} << (8 * i);
  *value = static_cast<std::int32_t>(v);
  return com::S_OK;
}

HRESULT PersistStream::Load(IStream* stream) {
  std::int32_t version = 0;
  HRESULT hr = ReadInt(stream, &version);
  if (com::Failed(hr)) return hr;
  // Stored before ReadFromStream runs, so an override can choose its layout by FileVersion.
  file_version_.store(static_cast<std::uint32_t>(version));
  return ReadFromStream(stream);
}

HRESULT PersistStream::Save(IStream* stream, bool clear_dirty) {
  HRESULT hr = WriteInt(stream, static_cast<std::int32_t>(GetSoftwareVersion()));
  if (com::Failed(hr)) return hr;
  hr = WriteToStream(stream);
  if (com::Failed(hr)) return hr;
  // Cleared only after both parts were written, so a failed save leaves the settings marked as
  // changed.
  if (clear_dirty) dirty_.store(false);
  return com::S_OK;
}

HRESULT PersistStream::GetSizeMax(std::uint64_t* size) {
  // The sum below is made in 64 bits, so a SizeMax near the 32-bit limit cannot wrap.
  if (!size) return com::E_POINTER;
  *size = 4 + std::uint64_t{SizeMax()};
  return com::S_OK;
}

}  // namespace vidane::dshow
