/*
 * Picks a bitmap's subtype from its compression code, and from its bit depth where the format is
 * uncompressed or bit-field; unsupported depths give GUID_NULL.
 */
#include "dshow/media_guids.h"

namespace vidane::dshow {

Guid BitmapSubtype(const BitmapInfoHeader& header) {
  const std::uint32_t compression = header.biCompression;
  const std::uint16_t bits = header.biBitCount;
  if (compression == BI_RGB) {
    switch (bits) {
      case 1:
        return MEDIASUBTYPE_RGB1;
      case 4:
        return MEDIASUBTYPE_RGB4;
      case 8:
        return MEDIASUBTYPE_RGB8;
      case 16:
        // Uncompressed 16-bit pixels are 5-5-5 by convention; 5-6-5 has to be declared through bit
        // fields.
        return MEDIASUBTYPE_RGB555;
      case 24:
        return MEDIASUBTYPE_RGB24;
      case 32:
        return MEDIASUBTYPE_RGB32;
      default:
        return GUID_NULL;
    }
  }
  if (compression == BI_BITFIELDS) {
    // The masks follow the header; the usual 16-bit masks are 5-6-5.
    if (bits == 16) return MEDIASUBTYPE_RGB565;
    if (bits == 32) return MEDIASUBTYPE_RGB32;
    return GUID_NULL;
  }
  // The depth plays no part here: the code MJPG gives MEDIASUBTYPE_MJPG whatever biBitCount says.
  return FourccGuid(compression);
}

}  // namespace vidane::dshow
