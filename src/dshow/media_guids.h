// Identifiers of media types, subtypes, format types, pin categories, property sets, device
// categories and the framework's own classes. Subtypes of four-character codes follow one rule:
// {FOURCC-0000-0010-8000-00AA00389B71}.
#pragma once

#include <cstdint>

#include "com/guid.h"
#include "dshow/formats.h"

namespace vidane::dshow {

using com::Guid;
using com::GuidLiteral;

inline constexpr Guid GUID_NULL{};

// The subtype (or major type) named by a four-character code.
constexpr Guid FourccGuid(std::uint32_t fourcc) {
  Guid g = GuidLiteral("{00000000-0000-0010-8000-00AA00389B71}");
  g.data1 = fourcc;
  return g;
}
// True when `g` has the four-character-code form; then g.data1 is the code.
constexpr bool IsFourccGuid(const Guid& g) {
  Guid base = FourccGuid(g.data1);
  return base == g;
}

// Major types.
inline constexpr Guid MEDIATYPE_Video = FourccGuid(MakeFourcc('v', 'i', 'd', 's'));
inline constexpr Guid MEDIATYPE_Audio = FourccGuid(MakeFourcc('a', 'u', 'd', 's'));
inline constexpr Guid MEDIATYPE_Interleaved = FourccGuid(MakeFourcc('i', 'a', 'v', 's'));
inline constexpr Guid MEDIATYPE_Stream = GuidLiteral("{E436EB83-524F-11CE-9F53-0020AF0BA770}");

// Subtypes.
inline constexpr Guid MEDIASUBTYPE_RGB1 = GuidLiteral("{E436EB78-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB4 = GuidLiteral("{E436EB79-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB8 = GuidLiteral("{E436EB7A-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB565 = GuidLiteral("{E436EB7B-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB555 = GuidLiteral("{E436EB7C-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB24 = GuidLiteral("{E436EB7D-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_RGB32 = GuidLiteral("{E436EB7E-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_Avi = GuidLiteral("{E436EB88-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid MEDIASUBTYPE_PCM = FourccGuid(WAVE_FORMAT_PCM);
inline constexpr Guid MEDIASUBTYPE_YUY2 = FourccGuid(MakeFourcc('Y', 'U', 'Y', '2'));
inline constexpr Guid MEDIASUBTYPE_MJPG = FourccGuid(MakeFourcc('M', 'J', 'P', 'G'));

// Format types.
inline constexpr Guid FORMAT_None = GuidLiteral("{0F6417D6-C318-11D0-A43F-00A0C9223196}");
inline constexpr Guid FORMAT_VideoInfo = GuidLiteral("{05589F80-C356-11CE-BF01-00AA0055595A}");
inline constexpr Guid FORMAT_WaveFormatEx = GuidLiteral("{05589F81-C356-11CE-BF01-00AA0055595A}");

// Pin categories, read through IKsPropertySet (AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY).
inline constexpr Guid PIN_CATEGORY_CAPTURE = GuidLiteral("{FB6C4281-0353-11D1-905F-0000C0CC16BA}");
inline constexpr Guid PIN_CATEGORY_PREVIEW = GuidLiteral("{FB6C4282-0353-11D1-905F-0000C0CC16BA}");
inline constexpr Guid PIN_CATEGORY_STILL = GuidLiteral("{FB6C428A-0353-11D1-905F-0000C0CC16BA}");
inline constexpr Guid AMPROPSETID_Pin = GuidLiteral("{9B00F101-1567-11D1-B3F1-00AA003761C5}");
inline constexpr std::uint32_t AMPROPERTY_PIN_CATEGORY = 0;
inline constexpr std::uint32_t AMPROPERTY_PIN_MEDIUM = 1;

// Device categories of the system device enumerator.
inline constexpr Guid CLSID_VideoInputDeviceCategory =
    GuidLiteral("{860BB310-5D01-11D0-BD3B-00A0C911CE86}");
inline constexpr Guid CLSID_AudioInputDeviceCategory =
    GuidLiteral("{33D9A762-90C8-11D0-BD43-00A0C911CE86}");
inline constexpr Guid CLSID_AudioRendererCategory =
    GuidLiteral("{E0F158E1-CB04-11D0-BD4E-00A0C911CE86}");

// The framework's creatable classes.
inline constexpr Guid CLSID_FilterGraph = GuidLiteral("{E436EBB3-524F-11CE-9F53-0020AF0BA770}");
inline constexpr Guid CLSID_CaptureGraphBuilder =
    GuidLiteral("{BF87B6E0-8C27-11D0-B3F0-00AA003761C5}");
inline constexpr Guid CLSID_SystemDeviceEnum =
    GuidLiteral("{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}");
inline constexpr Guid CLSID_SystemClock = GuidLiteral("{E436EBB1-524F-11CE-9F53-0020AF0BA770}");
// Classes that the media layer provides later (the multiplexer and the file writer).
inline constexpr Guid CLSID_AviDest = GuidLiteral("{E2510970-F137-11CE-8B67-00AA00A3F1A6}");
inline constexpr Guid CLSID_FileWriter = GuidLiteral("{8596E5F0-0DA5-11D0-BD21-00A0C911CE86}");

// The subtype that describes a bitmap with this header: the RGB subtypes for uncompressed and
// bit-field formats, the four-character-code subtype for every compressed one.
Guid BitmapSubtype(const BitmapInfoHeader& header);

}  // namespace vidane::dshow
