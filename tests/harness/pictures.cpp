// Pictures for the thumbnail tests: JPEG and BMP files of a given size with content drawn
// from a seed, and the size a JPEG declares, read by decoding it whole.
#include "system_harness.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csetjmp>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace systest {

namespace {

// pub must stay the first member. libjpeg hands back a pointer to it as cinfo->err, and
// JpegErrorExit casts that pointer to the whole struct to reach jump.
struct JpegError {
  jpeg_error_mgr pub;
  std::jmp_buf jump;
};

// Replaces libjpeg's default exit on error with a jump back to the setjmp in JpegSize; an
// error_exit handler must not return to libjpeg.
void JpegErrorExit(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

// Drops warnings and trace messages, so a damaged picture prints nothing.
void JpegSilence(j_common_ptr, int) {}

}  // namespace

// Uses libjpeg's standard error handler, so a compression error ends the process instead of
// returning. The memory destination allocates buf, and the caller must free it.
std::string MakeJpeg(int width, int height, uint64_t seed) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr jerr{};
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&cinfo, &buf, &len);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 85, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  // One RGB row is reused for every scanline; the seed is narrowed to unsigned before seeding.
  std::vector<unsigned char> row(static_cast<size_t>(width) * 3);
  std::mt19937 gen(static_cast<unsigned>(seed));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // Red rises with x and green with y. For width 4 the red bytes are 0, 63, 127 and 191, so
      // the last column stays below 255.
      row[static_cast<size_t>(x) * 3] = static_cast<unsigned char>(x * 255 / width);
      row[static_cast<size_t>(x) * 3 + 1] = static_cast<unsigned char>(y * 255 / height);
      row[static_cast<size_t>(x) * 3 + 2] = static_cast<unsigned char>(gen() & 0x3F);
    }
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&cinfo, &r, 1);
  }
  jpeg_finish_compress(&cinfo);
  // The data is copied out before the compressor is destroyed, and buf is freed after that.
  std::string out(reinterpret_cast<char*>(buf), len);
  jpeg_destroy_compress(&cinfo);
  std::free(buf);
  return out;
}

// Writes an uncompressed 24-bit BMP: a 14-byte file header, a 40-byte info header, then the pixel
// rows. The positive height makes the first stored row the bottom one, and the BMP's
// blue-green-red order puts the gradients in other channels than MakeJpeg does.
std::string MakeBmp(int width, int height, uint64_t seed) {
  // Rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes, and (15 + 3) & ~3 gives 16.
  const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
  const uint32_t dataBytes = rowBytes * static_cast<uint32_t>(height);
  std::string b(54 + dataBytes, '\0');
  auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); };
  auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  b[0] = 'B';
  b[1] = 'M';
  put32(2, static_cast<uint32_t>(b.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<uint32_t>(width));
  put32(22, static_cast<uint32_t>(height));
  // One plane and 24 bits per pixel; the compression field stays 0 from the zero-filled header.
  put16(26, 1);
  put16(28, 24);
  put32(34, dataBytes);
  std::mt19937 gen(static_cast<unsigned>(seed));
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      size_t at = 54 + static_cast<size_t>(y) * rowBytes + static_cast<size_t>(x) * 3;
      b[at] = static_cast<char>(x * 255 / width);
      b[at + 1] = static_cast<char>(y * 255 / height);
      b[at + 2] = static_cast<char>(gen() & 0x3F);
    }
  }
  return b;
}

// The size is taken from the header only after every scanline has decoded, so a picture with a
// sound header and broken data fails. width and height are written only on success, and empty
// input fails at once.
bool JpegSize(const std::vector<uint8_t>& jpeg, int* width, int* height) {
  if (jpeg.empty()) return false;
  jpeg_decompress_struct dinfo{};
  JpegError err{};
  dinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = JpegErrorExit;
  err.pub.emit_message = JpegSilence;
  std::vector<unsigned char> row;
  // libjpeg errors arrive here through JpegErrorExit, and the decompressor is destroyed before
  // reporting failure.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&dinfo);
    return false;
  }
  jpeg_create_decompress(&dinfo);
  jpeg_mem_src(&dinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  if (jpeg_read_header(&dinfo, TRUE) != JPEG_HEADER_OK) {
    jpeg_destroy_decompress(&dinfo);
    return false;
  }
  jpeg_start_decompress(&dinfo);
  row.resize(static_cast<size_t>(dinfo.output_width) * static_cast<size_t>(dinfo.output_components));
  // Decoding every row makes errors in the data surface; row is a scratch buffer one output line
  // long.
  while (dinfo.output_scanline < dinfo.output_height) {
    JSAMPROW r = row.data();
    jpeg_read_scanlines(&dinfo, &r, 1);
  }
  *width = static_cast<int>(dinfo.image_width);
  *height = static_cast<int>(dinfo.image_height);
  jpeg_finish_decompress(&dinfo);
  jpeg_destroy_decompress(&dinfo);
  return true;
}

}  // namespace systest
