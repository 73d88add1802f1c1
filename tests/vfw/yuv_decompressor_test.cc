/*
 * Feeds hand-built YUV frames to the decoders and checks the 24-bit RGB that comes back. MakeFrame
 * packs a colour function into one of four memory layouts, and Decode finds the codec through the
 * registry by FourCC, begins decompression and returns the image. Pixels are then compared with a
 * tolerance of 4 per channel, since 8-bit YUV cannot hit every RGB value exactly. Further cases
 * cover frame sizes, truncated input and alias codes.
 */
#include "vfw/yuv_decompressor.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "vfw/codec_registry.h"
#include "vfw/test_frames.h"

namespace vidane::vfw {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::Bgr;
using testing::Distance;
using testing::PixelAt;

struct Yuv {
  std::uint8_t y, u, v;
};

// Studio-range BT.601 values of a few colours.
constexpr Yuv kWhite{235, 128, 128};
constexpr Yuv kBlack{16, 128, 128};
// For full red, Y is 16 + 65.5, U is 128 - 37.8 and V is 128 + 112, which round to 81, 90 and 240.
constexpr Yuv kRed{81, 90, 240};
constexpr Yuv kGreen{145, 54, 34};
constexpr Yuv kBlue{41, 240, 110};

struct Layout {
  const char* name;
  YuvLayout layout;
  FourCC code;
};

const Layout kLayouts[] = {
    {"YUY2", YuvLayout::kYuy2, kFourCCYuy2},
    {"UYVY", YuvLayout::kUyvy, kFourCCUyvy},
    {"I420", YuvLayout::kI420, kFourCCI420},
    {"NV12", YuvLayout::kNv12, kFourCCNv12},
};

// A w × h frame in `layout` where pixel (x, y) (top-left origin) has colour(x, y). Chroma is
// taken from the top-left pixel of each chroma block, so blocks should be uniform in colour.
template <class ColourAt>
Bytes MakeFrame(YuvLayout layout, int w, int h, ColourAt colour) {
  Bytes f(YuvDecompressor::FrameSize(layout, w, h), 0);
  // Rounded up so that an odd last column or row still gets a chroma sample: width 5 gives 3.
  const int cw = (w + 1) / 2;
  const int ch = (h + 1) / 2;
  if (layout == YuvLayout::kYuy2 || layout == YuvLayout::kUyvy) {
    // Packed rows are padded to 4 bytes: width 5 needs 10 bytes but takes 12, exactly the three
    // 4-byte pairs written below.
    const int stride = static_cast<int>(DibStride(w, 16));
    for (int y = 0; y < h; ++y) {
      for (int pair = 0; pair < cw; ++pair) {
        std::uint8_t* p = f.data() + y * stride + pair * 4;
        Yuv a = colour(2 * pair, y);
        // With an odd width the last pair has no second pixel, so the edge pixel is repeated: at
        // width 5, pair 2 reads x = 4 twice.
        Yuv b = colour(std::min(2 * pair + 1, w - 1), y);
        if (layout == YuvLayout::kYuy2) {
          p[0] = a.y, p[1] = a.u, p[2] = b.y, p[3] = a.v;
        } else {
          p[0] = a.u, p[1] = a.y, p[2] = a.v, p[3] = b.y;
        }
      }
    }
    return f;
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) f[y * w + x] = colour(x, y).y;
  }
  // Luma rows have no padding here, so chroma starts right after w * h bytes.
  std::uint8_t* chroma = f.data() + w * h;
  for (int y = 0; y < ch; ++y) {
    for (int x = 0; x < cw; ++x) {
      Yuv c = colour(2 * x, 2 * y);
      // I420 stores all of U before all of V, while NV12 alternates them. At 5x3, U fills bytes 15
      // to 20 and V 21 to 26 in I420.
      if (layout == YuvLayout::kI420) {
        chroma[y * cw + x] = c.u;
        chroma[cw * ch + y * cw + x] = c.v;
      } else {
        chroma[y * 2 * cw + 2 * x] = c.u;
        chroma[y * 2 * cw + 2 * x + 1] = c.v;
      }
    }
  }
  return f;
}

// Decodes `frame` with the installed codec for `code`; the output is filled with 0xAB first.
Bytes Decode(FourCC code, int w, int h, const Bytes& frame, bool bottom_up = true,
             std::int32_t* result = nullptr) {
  BitmapInfoHeader in;
  in.biWidth = w;
  in.biHeight = h;
  // Stays 16 for the 12-bit planar layouts too, so only biCompression tells the layouts apart.
  in.biBitCount = 16;
  in.biCompression = code;
  // A negative height asks for top-down rows.
  BitmapInfoHeader out = Rgb24Header(w, bottom_up ? h : -h);
  auto codec = LocateCodec(kCodecTypeVideo, code, in, &out, CodecMode::kDecompress);
  EXPECT_TRUE(codec) << codec.error().message;
  // EXPECT_TRUE does not stop the function, so this return keeps a failed lookup from being
  // dereferenced; `result` is then left unwritten.
  if (!codec) return {};
  EXPECT_EQ(codec.value()->DecompressBegin(in, out), ICERR_OK);
  Bytes image(out.biSizeImage, 0xAB);
  std::int32_t r = codec.value()->Decompress(0, in, frame, out, image);
  if (result != nullptr) {
    *result = r;
  } else {
    EXPECT_EQ(r, ICERR_OK);
  }
  return image;
}

TEST(YuvDecompressorTest, KnownColours) {
  struct Case {
    const char* name;
    Yuv yuv;
    Bgr bgr;
  };
  const Case cases[] = {
      {"white", kWhite, {255, 255, 255}}, {"black", kBlack, {0, 0, 0}}, {"red", kRed, {0, 0, 255}},
      {"green", kGreen, {0, 255, 0}},     {"blue", kBlue, {255, 0, 0}},
  };
  for (const Layout& l : kLayouts) {
    for (const Case& c : cases) {
      Bytes frame = MakeFrame(l.layout, 8, 4, [&](int, int) { return c.yuv; });
      Bytes image = Decode(l.code, 8, 4, frame);
      EXPECT_LE(Distance(PixelAt(image, 24, 4, 3, 2), c.bgr), 4) << l.name << " " << c.name;
    }
  }
}

// Quadrants of four colours at sizes with odd widths and heights: the row order, the chroma
// placement and the row padding all show.
TEST(YuvDecompressorTest, QuadrantsLandInPlaceAtEvenAndOddSizes) {
  struct Size {
    int w, h;
  };
  for (const Layout& l : kLayouts) {
    for (Size s : {Size{16, 8}, Size{6, 4}, Size{5, 3}, Size{7, 6}, Size{1, 1}}) {
      // Quadrant borders on even coordinates keep every chroma block one colour.
      const int mx = ((s.w + 1) / 2 + 1) / 2 * 2;
      // Half the size, rounded up to an even number: height 3 gives 2 and width 5 gives 4. At 1x1
      // both borders are 2, so the single pixel is red.
      const int my = ((s.h + 1) / 2 + 1) / 2 * 2;
      auto colour = [&](int x, int y) {
        if (y < my) return x < mx ? kRed : kGreen;
        return x < mx ? kBlue : kWhite;
      };
      auto expected = [&](int x, int y) {
        if (y < my) return x < mx ? Bgr{0, 0, 255} : Bgr{0, 255, 0};
        return x < mx ? Bgr{255, 0, 0} : Bgr{255, 255, 255};
      };
      for (bool bottom_up : {true, false}) {
        Bytes image = Decode(l.code, s.w, s.h, MakeFrame(l.layout, s.w, s.h, colour), bottom_up);
        const int stride = static_cast<int>(Rgb24Stride(s.w));
        ASSERT_EQ(image.size(), static_cast<std::size_t>(stride * s.h));
        for (int y = 0; y < s.h; ++y) {
          for (int x = 0; x < s.w; ++x) {
            EXPECT_LE(Distance(PixelAt(image, stride, s.h, x, y, bottom_up), expected(x, y)), 4)
                << l.name << " " << s.w << "x" << s.h << " at " << x << "," << y
                << (bottom_up ? " bottom-up" : " top-down");
          }
          // Bytes past the last pixel must keep Decode's fill value: at width 5 the stride is 16,
          // leaving byte 15 of each row untouched.
          for (int pad = 3 * s.w; pad < stride; ++pad) {
            EXPECT_EQ(image[y * stride + pad], 0xAB) << l.name << " padding";
          }
        }
      }
    }
  }
}

TEST(YuvDecompressorTest, FrameSizes) {
  EXPECT_EQ(YuvDecompressor::FrameSize(YuvLayout::kYuy2, 640, 480), 614400u);
  EXPECT_EQ(YuvDecompressor::FrameSize(YuvLayout::kYuy2, 5, 2), 24u);  // rows of 12 bytes
  EXPECT_EQ(YuvDecompressor::FrameSize(YuvLayout::kI420, 640, 480), 460800u);
  // 15 luma bytes plus 3x2 chroma samples of two bytes each.
  EXPECT_EQ(YuvDecompressor::FrameSize(YuvLayout::kNv12, 5, 3), 15u + 12u);
}

TEST(YuvDecompressorTest, ShortInputIsRefused) {
  for (const Layout& l : kLayouts) {
    Bytes frame = MakeFrame(l.layout, 8, 4, [](int, int) { return kWhite; });
    frame.pop_back();
    // Starts as ICERR_OK so that a decoder that never ran cannot pass the check. Handing over &r
    // also stops Decode from expecting success itself.
    std::int32_t r = ICERR_OK;
    Decode(l.code, 8, 4, frame, true, &r);
    EXPECT_EQ(r, ICERR_BADSIZE) << l.name;
  }
}

TEST(YuvDecompressorTest, AliasesOpenTheSameDecoders) {
  Bytes frame = MakeFrame(YuvLayout::kYuy2, 4, 2, [](int, int) { return kRed; });
  Bytes image = Decode(kFourCCYuyv, 4, 2, frame);
  EXPECT_LE(Distance(PixelAt(image, 12, 2, 0, 0), Bgr{0, 0, 255}), 4);
  frame = MakeFrame(YuvLayout::kI420, 4, 2, [](int, int) { return kBlue; });
  image = Decode(kFourCCIyuv, 4, 2, frame);
  EXPECT_LE(Distance(PixelAt(image, 12, 2, 0, 0), Bgr{255, 0, 0}), 4);
}

}  // namespace
}  // namespace vidane::vfw
