// The Vidane server's one class, VidaneCtrl, and its interface IVidaneCtrl, with the identifier
// and status types they use. vidane/protocol.h lists what each command and query does;
// vidane/client.h connects to the server and hands out the object.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vidane {

// 128-bit class and interface identifier; text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};

  friend bool operator==(const Guid&, const Guid&) = default;
  bool IsNull() const { return *this == Guid{}; }
};
static_assert(sizeof(Guid) == 16);

using IID = Guid;
using CLSID = Guid;

namespace guid_text {
consteval std::uint8_t HexDigitValue(char c) {
  return static_cast<std::uint8_t>(c >= '0' && c <= '9'   ? c - '0'
                                   : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                   : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : throw "bad hex digit in guid");
}
consteval std::uint64_t HexValue(const char* s, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v * 16 + HexDigitValue(s[i]);
  return v;
}
}  // namespace guid_text

// Compile-time literal: GuidLiteral("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}").
template <std::size_t N>
consteval Guid GuidLiteral(const char (&s)[N]) {
  static_assert(N == 39, "a guid literal is braced: {8-4-4-4-12}");
  using guid_text::HexValue;
  Guid g;
  g.data1 = static_cast<std::uint32_t>(HexValue(s + 1, 8));
  g.data2 = static_cast<std::uint16_t>(HexValue(s + 10, 4));
  g.data3 = static_cast<std::uint16_t>(HexValue(s + 15, 4));
  g.data4[0] = static_cast<std::uint8_t>(HexValue(s + 20, 2));
  g.data4[1] = static_cast<std::uint8_t>(HexValue(s + 22, 2));
  for (int i = 0; i < 6; ++i)
    g.data4[2 + i] = static_cast<std::uint8_t>(HexValue(s + 25 + 2 * i, 2));
  return g;
}

// Status of a call: S_OK and S_FALSE are the outcomes of a command or query; the negative
// values are failures of the call itself (the server is gone, the object could not be made).
using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000E);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT CONNECT_E_NOCONNECTION = static_cast<HRESULT>(0x80040200);

constexpr bool Succeeded(HRESULT hr) { return hr >= 0; }
constexpr bool Failed(HRESULT hr) { return hr < 0; }

// The root interface: interface lookup and reference counting. Any thread may call.
struct IUnknown {
  static constexpr IID kIid = GuidLiteral("{00000000-0000-0000-C000-000000000046}");

  virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

inline constexpr CLSID CLSID_VidaneCtrl = GuidLiteral("{A7F20C93-3E5B-4D18-B6C7-0E9D4F82A351}");

// Both methods take an operation number, a variant of it, reserved flags, an input block
// (`plParam`, `lParamSize` bytes, read only) and a second block (`plParam2`, `lParamSize2`
// bytes) that is read and written. A block pointer may be null only with a size of 0. Any thread
// may call.
struct IVidaneCtrl : IUnknown {
  static constexpr IID kIid = GuidLiteral("{C5D17B82-0A4F-4E63-9B2E-7F58A1C3D906}");

  virtual HRESULT SendCommand(std::int32_t lCommand, std::int32_t lSubCommand, std::int32_t lFlags,
                              const std::uint8_t* plParam, std::int32_t lParamSize,
                              std::uint8_t* plParam2, std::int32_t lParamSize2) = 0;
  virtual HRESULT Query(std::int32_t lCommand, std::int32_t lSubCommand, std::int32_t lFlags,
                        const std::uint8_t* plParam, std::int32_t lParamSize,
                        std::uint8_t* plParam2, std::int32_t lParamSize2) = 0;

 protected:
  ~IVidaneCtrl() = default;
};

}  // namespace vidane
