/*
 * Tests saving and loading a filter's settings through PersistStream, with a stream kept in memory
 * and a filter that stores one number. Save writes a four-byte version and then the filter's own
 * data; Load reads them back in the same order and fails when either part is cut short.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "com/object.h"
#include "dshow/base_filter.h"
#include "dshow/persist_stream.h"

namespace vidane::dshow {
namespace {

class MemoryStream final : public IStream, public com::ObjectBase {
 public:
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT Read(void* data, ULONG size, ULONG* read) override {
    // Gives at most what is left after pos. With 2 bytes left and 4 asked for, it copies 2, moves
    // pos by 2 and returns S_FALSE.
    ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, bytes.size() - pos));
    std::memcpy(data, bytes.data() + pos, n);
    pos += n;
    if (read) *read = n;
    return n == size ? com::S_OK : com::S_FALSE;
  }
  HRESULT Write(const void* data, ULONG size, ULONG* written) override {
    const auto* p = static_cast<const std::uint8_t*>(data);
    // Writing appends at the end and leaves pos alone, so a Load after a Save reads from the first
    // byte without a seek.
    bytes.insert(bytes.end(), p, p + size);
    if (written) *written = size;
    return com::S_OK;
  }
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
};

const CLSID kSettingsClsid = com::GuidLiteral("{4F5A6B7C-8D9E-4FA0-B1C2-D3E4F5061728}");

// A filter without pins that keeps one number.
class SettingsFilter final : public BaseFilter, public PersistStream {
 public:
  SettingsFilter() : BaseFilter(nullptr, kSettingsClsid) {}
  VIDANE_COM_DELEGATE_UNKNOWN
  HRESULT NonDelegatingQueryInterface(const IID& iid, void** out) override {
    if (iid == IPersistStream::kIid) return GetInterface(static_cast<IPersistStream*>(this), out);
    return BaseFilter::NonDelegatingQueryInterface(iid, out);
  }
  // GetClassID is inherited both through the filter and through IPersistStream. This one override
  // answers for both.
  HRESULT GetClassID(CLSID* clsid) override { return BaseFilter::GetClassID(clsid); }
  int GetPinCount() override { return 0; }
  BasePin* GetPin(int) override { return nullptr; }

  std::int32_t value = 0;
  std::uint32_t version = 2;

 protected:
  std::uint32_t GetSoftwareVersion() override { return version; }
  HRESULT WriteToStream(IStream* s) override { return WriteInt(s, value); }
  HRESULT ReadFromStream(IStream* s) override { return ReadInt(s, &value); }
  std::uint32_t SizeMax() override { return 4; }
};

TEST(PersistStreamTest, SavesTheVersionThenTheFilterData) {
  auto* filter = com::MakeObject<SettingsFilter>();
  ComPtr<IBaseFilter> hold = ComPtr<IBaseFilter>::Adopt(filter);
  auto persist = hold.As<IPersistStream>();
  ASSERT_NE(persist, nullptr);
  CLSID clsid;
  persist->GetClassID(&clsid);
  EXPECT_EQ(clsid, kSettingsClsid);

  filter->value = 0x01020304;
  filter->SetDirty(true);
  EXPECT_EQ(persist->IsDirty(), com::S_OK);
  auto* stream = com::MakeObject<MemoryStream>();
  ComPtr<IStream> hold_stream = ComPtr<IStream>::Adopt(stream);
  ASSERT_EQ(persist->Save(stream, true), com::S_OK);
  EXPECT_EQ(persist->IsDirty(), com::S_FALSE);
  // Both numbers are stored low byte first: version 2 as 2, 0, 0, 0 and 0x01020304 as 4, 3, 2, 1.
  const std::vector<std::uint8_t> expected = {2, 0, 0, 0, 4, 3, 2, 1};
  EXPECT_EQ(stream->bytes, expected);
  std::uint64_t size = 0;
  persist->GetSizeMax(&size);
  // Four bytes for the version plus the four that SizeMax reports.
  EXPECT_EQ(size, 8u);

  // Cleared so that the value checked below can only have come from the stream.
  filter->value = 0;
  ASSERT_EQ(persist->Load(stream), com::S_OK);
  EXPECT_EQ(filter->value, 0x01020304);
  EXPECT_EQ(filter->FileVersion(), 2u);
}

TEST(PersistStreamTest, AShortStreamIsRefused) {
  auto* filter = com::MakeObject<SettingsFilter>();
  ComPtr<IBaseFilter> hold = ComPtr<IBaseFilter>::Adopt(filter);
  auto* stream = com::MakeObject<MemoryStream>();
  ComPtr<IStream> hold_stream = ComPtr<IStream>::Adopt(stream);
  // Two bytes cannot hold the four-byte version, so Load fails before it gets to the filter's
  // data.
  stream->bytes = {0, 0};
  EXPECT_EQ(hold.As<IPersistStream>()->Load(stream), com::E_FAIL);
  stream->bytes = {0, 0, 0, 0, 9, 9};  // version, then half a number
  // The failed Load has moved the read position, so it goes back to the start for the new
  // contents.
  stream->pos = 0;
  filter->value = 5;
  EXPECT_EQ(hold.As<IPersistStream>()->Load(stream), com::E_FAIL);
  // A number read only in part must not overwrite the value the filter already had.
  EXPECT_EQ(filter->value, 5);
}

}  // namespace
}  // namespace vidane::dshow
