/*
 * Builds test images and reads them back. MakeJpeg fills an interleaved pixel buffer from a
 * caller's pattern or the default Gradient and compresses it in memory with libjpeg. DecodeJpeg
 * runs libjpeg's decoder and reports the size, progressive flag, JFIF density and every APP7
 * payload, with ok false on an error or on any warning. MakeBmp and MakePnm write their formats
 * byte by byte, and SofOffset walks JPEG marker segments to the start-of-frame. Encode and Decode
 * install ErrExit, so a libjpeg error longjmps back to them and they return false rather than
 * ending the process.
 */
#include "picture_fixtures.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

#include "contract/wire.h"

namespace fixtures {

namespace {

// pub must stay the first member: libjpeg keeps only the jpeg_error_mgr pointer in cinfo->err, and
// ErrExit casts it back to Err to reach jump.
struct Err {
  jpeg_error_mgr pub;
  jmp_buf jump;
};

// Replaces libjpeg's error_exit, which would end the process, and jumps back to the setjmp in
// Encode or Decode with value 1.
void ErrExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<Err*>(cinfo->err)->jump, 1); }
// Drops message text only; libjpeg still counts warnings in num_warnings, which Decode checks.
void Quiet(j_common_ptr) {}

// Encodes rows (w × comps each) into out; plain C so that the jump is safe.
bool Encode(int w, int h, int comps, J_COLOR_SPACE space, bool progressive, const uint8_t* pixels,
            unsigned char** out, unsigned long* outLen) {
  jpeg_compress_struct cinfo;
  Err err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrExit;
  // Reached again after ErrExit jumps. out may already hold a buffer from jpeg_mem_dest, which
  // MakeJpeg frees on false.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  // libjpeg mallocs and grows *out as needed, so the caller releases it with std::free.
  jpeg_mem_dest(&cinfo, out, outLen);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = comps;
  cinfo.in_color_space = space;
  // Must follow in_color_space, from which jpeg_set_defaults derives the component and colour
  // settings.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 90, TRUE);
  // Must come after jpeg_set_defaults, which would otherwise reset the scan script.
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    // Row r starts at r * w * comps; for w = 4 and RGB, row 2 starts at byte 24. The const_cast is
    // only because JSAMPROW is non-const.
    auto* row = const_cast<JSAMPROW>(pixels + size_t(cinfo.next_scanline) * w * comps);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

bool Decode(const Bytes* jpeg, Decoded* d) {
  jpeg_decompress_struct dinfo;
  Err err;
  dinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrExit;
  err.pub.output_message = Quiet;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&dinfo);
    return false;
  }
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg->data(), static_cast<unsigned long>(jpeg->size()));
  // Must precede jpeg_read_header, which is where markers are collected; each APP7 is kept up to
  // 0xFFFF bytes.
  jpeg_save_markers(&dinfo, JPEG_APP0 + 7, 0xFFFF);
  jpeg_read_header(&dinfo, TRUE);
  for (jpeg_saved_marker_ptr m = dinfo.marker_list; m != nullptr; m = m->next) {
    if (m->marker == JPEG_APP0 + 7) {
      // One string per APP7 segment in file order; data_length covers only the payload, not the
      // marker or length bytes.
      d->app7.emplace_back(reinterpret_cast<const char*>(m->data), m->data_length);
    }
  }
  d->progressive = dinfo.progressive_mode != 0;
  d->densityUnit = dinfo.density_unit;
  d->xDensity = dinfo.X_density;
  d->yDensity = dinfo.Y_density;
  // The output size and component count are known only after jpeg_start_decompress.
  jpeg_start_decompress(&dinfo);
  d->width = static_cast<int>(dinfo.output_width);
  d->height = static_cast<int>(dinfo.output_height);
  d->components = dinfo.output_components;
  // Room for the whole image, e.g. 4 × 2 RGB gives 24 bytes.
  d->pixels.resize(size_t(d->width) * d->height * d->components);
  while (dinfo.output_scanline < dinfo.output_height) {
    JSAMPROW row = d->pixels.data() + size_t(dinfo.output_scanline) * d->width * d->components;
    jpeg_read_scanlines(&dinfo, &row, 1);
  }
  jpeg_finish_decompress(&dinfo);
  // Data that libjpeg recovers from still fills the pixels but makes the result not ok.
  bool clean = err.pub.num_warnings == 0;
  jpeg_destroy_decompress(&dinfo);
  return clean;
}

}  // namespace

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes AsBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Channel 0 ramps 0 to 255 across the width, channel 1 down the height, and any other channel is
// 128. For w = 5, x = 2 gives 2 * 255 / 4 = 127; a width or height of 1 gives 0 instead of
// dividing by zero.
uint8_t Gradient(int x, int y, int c, int w, int h) {
  if (c == 0) return static_cast<uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
  if (c == 1) return static_cast<uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
  return 128;
}

Bytes MakeJpeg(int w, int h, Kind kind, const Pattern& pattern) {
  // Gray gives 1 component, Cmyk 4, and every other kind, Progressive included, 3 RGB components.
  int comps = kind == Kind::Gray ? 1 : kind == Kind::Cmyk ? 4 : 3;
  J_COLOR_SPACE space = kind == Kind::Gray   ? JCS_GRAYSCALE
                        : kind == Kind::Cmyk ? JCS_CMYK
                                             : JCS_RGB;
  Bytes pixels(size_t(w) * h * comps);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      for (int c = 0; c < comps; ++c) {
        pixels[(size_t(y) * w + x) * comps + c] =
            pattern ? pattern(x, y, c) : Gradient(x, y, c, w, h);
      }
    }
  }
  unsigned char* out = nullptr;
  unsigned long len = 0;
  // Only Kind::Progressive turns on progressive scans. A failed encode frees any partial output
  // and returns empty bytes.
  if (!Encode(w, h, comps, space, kind == Kind::Progressive, pixels.data(), &out, &len)) {
    std::free(out);
    return {};
  }
  Bytes result(out, out + len);
  std::free(out);
  return result;
}

Decoded DecodeJpeg(const Bytes& jpeg) {
  Decoded d;
  // Empty input returns the default Decoded without calling libjpeg.
  if (jpeg.empty()) return d;
  d.ok = Decode(&jpeg, &d);
  return d;
}

Bytes MakeBmp(const BmpSpec& s, const Pattern& pattern) {
  // A 12-byte core header takes 3-byte palette entries; larger headers take 4-byte ones.
  size_t entry = s.headerSize == 12 ? 3 : 4;
  size_t paletteBytes = s.bits == 8 ? s.palette.size() * entry : 0;
  // Rows are padded to a multiple of 4 bytes: 5 pixels at 24 bits are 15 bytes, padded to 16. Only
  // whole-byte depths (8 or 24) fit bits / 8.
  size_t rowSize = ((size_t(s.width) * (s.bits / 8)) + 3) & ~size_t(3);
  // 14-byte file header, info header, palette, then gapBytes of zeros before the pixels.
  size_t dataOffset = 14 + s.headerSize + paletteBytes + s.gapBytes;
  // Zero-filled, so row padding, the gap and every field not written below stay zero.
  Bytes b(dataOffset + rowSize * s.height, 0);
  b[0] = 'B';
  b[1] = 'M';
  // Offset 2 holds the file size and offset 10 the pixel data offset.
  wire::PutU32Le(b.data() + 2, static_cast<uint32_t>(b.size()));
  wire::PutU32Le(b.data() + 10, static_cast<uint32_t>(dataOffset));
  wire::PutU32Le(b.data() + 14, s.headerSize);
  // The 12-byte header stores width, height, planes and bits in 16 bits; larger headers use 32-bit
  // width and height, compression 0 at 30, resolution at 38 and 42 and the colour count at 46.
  if (s.headerSize == 12) {
    wire::PutU16Le(b.data() + 18, static_cast<uint16_t>(s.width));
    wire::PutU16Le(b.data() + 20, static_cast<uint16_t>(s.height));
    wire::PutU16Le(b.data() + 22, 1);
    wire::PutU16Le(b.data() + 24, static_cast<uint16_t>(s.bits));
  } else {
    wire::PutU32Le(b.data() + 18, static_cast<uint32_t>(s.width));
    wire::PutU32Le(b.data() + 22, static_cast<uint32_t>(s.height));
    wire::PutU16Le(b.data() + 26, 1);
    wire::PutU16Le(b.data() + 28, static_cast<uint16_t>(s.bits));
    wire::PutU32Le(b.data() + 30, 0);
    wire::PutU32Le(b.data() + 38, static_cast<uint32_t>(s.xPerMetre));
    wire::PutU32Le(b.data() + 42, static_cast<uint32_t>(s.yPerMetre));
    wire::PutU32Le(b.data() + 46, static_cast<uint32_t>(s.colorsUsed));
  }
  size_t at = 14 + s.headerSize;
  if (s.bits == 8) {
    for (uint32_t rgb : s.palette) {
      // Each 0xRRGGBB value is stored blue, green, red; in 4-byte entries the fourth byte stays
      // zero.
      b[at] = static_cast<uint8_t>(rgb);            // blue
      b[at + 1] = static_cast<uint8_t>(rgb >> 8);   // green
      b[at + 2] = static_cast<uint8_t>(rgb >> 16);  // red
      at += entry;
    }
  }
  for (int y = 0; y < s.height; ++y) {
    // Bottom row first.
    size_t row = dataOffset + size_t(s.height - 1 - y) * rowSize;
    for (int x = 0; x < s.width; ++x) {
      if (s.bits == 8) {
        // At 8 bits the pattern's channel 0 is the palette index; 24-bit pixels go in blue, green,
        // red order from channels 2, 1, 0.
        b[row + x] = pattern(x, y, 0);
      } else {
        b[row + 3 * x] = pattern(x, y, 2);
        b[row + 3 * x + 1] = pattern(x, y, 1);
        b[row + 3 * x + 2] = pattern(x, y, 0);
      }
    }
  }
  return b;
}

Bytes MakePnm(char kind, int w, int h, int maxval, const std::vector<uint32_t>& samples,
              const std::string& headerComment) {
  // headerComment is inserted verbatim, so it carries its own '#' and newline. Kind '6', 2 × 1 and
  // maxval 255 give "P6\n2 1\n255\n".
  std::string head = std::string("P") + kind + "\n" + headerComment + std::to_string(w) + " " +
                     std::to_string(h) + "\n" + std::to_string(maxval) + "\n";
  Bytes b(head.begin(), head.end());
  for (uint32_t v : samples) {
    // A maxval above 255 writes each sample as two bytes, high byte first; otherwise only the low
    // byte is written.
    if (maxval > 255) b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
  }
  return b;
}

// Scans segments after the 2-byte SOI: FF, marker, then a big-endian length that counts itself.
// Returns 0 if a segment does not start with FF or none is SOF; i + 9 < size keeps the returned
// height and width bytes inside the data.
size_t SofOffset(const Bytes& j) {
  for (size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) return 0;
    uint8_t m = j[i + 1];
    size_t len = (size_t(j[i + 2]) << 8) | j[i + 3];
    // SOF0, SOF1 and SOF2. i + 5 skips FF, marker, length and precision, so an SOF at 20 returns
    // 25, the height field.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) return i + 5;
    i += 2 + len;
  }
  return 0;
}

}  // namespace fixtures
