// The thumbnailer itself: the decoded size, the markers that name the source, the
// colour models, and the pictures and limits it refuses.
#include "app/thumbnail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "thumbnail_fixture.h"

namespace thumbtest {

// ---- The thumbnailer.

TEST_F(ThumbnailTest, ScaledDecodeThenExactSize) {
  // The source is 4000×3000. The decode is scaled by 1/8 to 500×375, and the encoder then resizes
  // to the exact target, stretching 375 rows to 160 in the second case.
  std::string photo = Put("share/photo.jpg", BigPhoto());
  struct Case {
    int width, height;
    int decodedWidth, decodedHeight;
  };
  const Case cases[] = {
      {160, 120, 500, 375},  // scale 8
      {160, 160, 500, 375},  // stretched: no aspect ratio
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The info is read after the encode and before ThumbClose.
    ThumbState* s = ThumbOpenFile(photo);
    ASSERT_NE(s, nullptr);
    std::vector<uint8_t> out;
    ThumbSetDecodeSize(s, c.width, c.height);
    ThumbEnableComments(s, true);
    ThumbSetOutput(s, &out);
    ASSERT_EQ(ThumbEncodeFile(s), 0);
    ThumbInfo info = ThumbGetInfo(s);
    ThumbClose(s);
    EXPECT_EQ(info.sourceWidth, 4000);
    EXPECT_EQ(info.sourceHeight, 3000);
    EXPECT_EQ(info.decodedWidth, c.decodedWidth);
    EXPECT_EQ(info.decodedHeight, c.decodedHeight);
    Decoded d = fixtures::DecodeJpeg(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_FALSE(d.progressive);
    // Nearest neighbour keeps the gradient: red follows x, green follows y.
    for (int x : {5, c.width / 2, c.width - 5}) {
      // Red should follow x across the row, e.g. x = 80 of 160 gives 80 × 255 / 159 = 128, within
      // 12.
      EXPECT_NEAR(d.At(x, c.height / 2, 0), x * 255 / (c.width - 1), 12) << x;
    }
    for (int y : {5, c.height - 5}) {
      EXPECT_NEAR(d.At(c.width / 2, y, 1), y * 255 / (c.height - 1), 12) << y;
    }
  }
}

// ThunmbNailIt takes height before width, and each dimension is clamped on its own: 0 or −5
// becomes 1, and 10000 becomes the source's 400 or 300.
TEST_F(ThumbnailTest, TargetIsClampedAndHeightComesBeforeWidth) {
  std::string photo = Put("share/small.jpg", fixtures::MakeJpeg(400, 300, Kind::Baseline));
  struct Case {
    int height, width;  // in ThunmbNailIt's order
    int expectWidth, expectHeight;
  };
  const Case cases[] = {
      {0, 0, 1, 1},
      {10000, 10000, 400, 300},
      {50, 100, 100, 50},
      {-5, 120, 120, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    std::vector<uint8_t> out;
    ASSERT_TRUE(ThunmbNailIt(photo, c.height, c.width, out));
    Decoded d = fixtures::DecodeJpeg(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, c.expectWidth);
    EXPECT_EQ(d.height, c.expectHeight);
  }
}

// The five APP7 markers come in this order: URI, MTime, the source's width and height (not the
// thumbnail's) and the mimetype. A BMP source gets image/jpeg too.
TEST_F(ThumbnailTest, FiveMarkersInOrderNameTheSource) {
  std::string photo = Put("share/photo.jpg", BigPhoto());
  fixtures::BmpSpec spec;
  spec.width = 64;
  spec.height = 48;
  std::string bmp = Put("share/pic.bmp", fixtures::MakeBmp(spec, [](int, int, int) { return 99; }));
  struct Case {
    std::string path;
    int width, height;
  };
  for (const Case& c : {Case{photo, 4000, 3000}, Case{bmp, 64, 48}}) {
    SCOPED_TRACE(c.path);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ThunmbNailIt(c.path, 30, 40, out));
    Decoded d = fixtures::DecodeJpeg(out);
    ASSERT_TRUE(d.ok);
    const std::vector<std::string> expect = {
        "Thumb::URI\nfile://" + c.path,
        "Thumb::MTime\n" + std::to_string(kMTime),
        "Thumb::Image::Width\n" + std::to_string(c.width),
        "Thumb::Image::Height\n" + std::to_string(c.height),
        "Thumb::Mimetype\nimage/jpeg",
    };
    EXPECT_EQ(d.app7, expect);
  }
}

TEST_F(ThumbnailTest, ColorModelsKeepTheirComponents) {
  for (const auto& p : Pictures()) {
    SCOPED_TRACE(p.name);
    std::string path = Put("share/" + p.name, p.content);
    std::vector<uint8_t> out;
    // Height 45 comes first, so the result is 60 wide and 45 high.
    ASSERT_TRUE(ThunmbNailIt(path, 45, 60, out));
    Decoded d = fixtures::DecodeJpeg(out);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 60);
    EXPECT_EQ(d.height, 45);
    EXPECT_EQ(d.components, p.components);
  }
}

TEST_F(ThumbnailTest, RefusedPicturesAndLimits) {
  Bytes small = fixtures::MakeJpeg(400, 300, Kind::Baseline);
  // A header that claims 65,500 × 65,500 over a few hundred bytes of data.
  Bytes bomb = fixtures::MakeJpeg(64, 64, Kind::Baseline);
  size_t sof = fixtures::SofOffset(bomb);
  ASSERT_NE(sof, 0u);
  // Writes 65500 into both 16-bit fields at sof and sof + 2 without adding any image data.
  for (size_t i : {sof, sof + 2}) wire::PutU16(bomb.data() + i, 65500);
  Bytes truncated = small;
  truncated.resize(200);
  fixtures::BmpSpec spec;
  Bytes bmp = fixtures::MakeBmp(spec, [](int, int, int) { return 1; });
  Bytes shortBmp = bmp;
  shortBmp.pop_back();

  struct Case {
    const char* name;
    std::string file;
    Bytes content;
    ThumbLimits limits;
  };
  ThumbLimits tinyPixels;
  // 119,999 is one below the picture's 120,000 pixels, so the picture is refused.
  tinyPixels.maxPixels = 400 * 300 - 1;
  ThumbLimits tinyMemory;
  tinyMemory.maxDecoderMemory = 64 * 1024;
  ThumbLimits tinyOutput;
  tinyOutput.maxThumbBytes = 300;
  // The "pic.Bmp" case holds BMP data, which fails because the mixed-case extension is read as
  // JPEG.
  const Case cases[] = {
      {"not a picture", "text.jpg", fixtures::AsBytes("just some text"), {}},
      {"empty", "empty.jpg", {}, {}},
      {"a 65500 x 65500 header", "bomb.jpg", bomb, {}},
      {"a header only", "truncated.jpg", truncated, {}},
      {"mixed-case extension is read as JPEG", "pic.Bmp", bmp, {}},
      {"broken BMP", "short.bmp", shortBmp, {}},
      {"GIF named bmp", "gif.bmp", fixtures::AsBytes("GIF89a"), {}},
      {"more pixels than allowed", "small.jpg", small, tinyPixels},
      {"progressive beyond the library's memory", "prog.jpg",
       fixtures::MakeJpeg(1000, 1000, Kind::Progressive), tinyMemory},
      {"thumbnail larger than allowed", "small2.jpg", small, tinyOutput},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Put("share/" + c.file, c.content);
    // out starts non-empty, so the empty() check proves that a refusal clears it.
    std::vector<uint8_t> out = {1};
    EXPECT_FALSE(ThunmbNailIt(path, 120, 160, out, c.limits));
    EXPECT_TRUE(out.empty());
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(ThunmbNailIt(m_tmp.Sub("share/missing.jpg"), 120, 160, out));
  // The bomb is already refused by ThumbOpenFile, before any decode.
  EXPECT_EQ(ThumbOpenFile(Put("share/bomb2.jpg", bomb)), nullptr);
}

}  // namespace thumbtest
