// tirvan-thumb-bench: the thumbnail benchmark's measuring program. thumb_bench.sh sets
// the scene (a running TirvanClient, the pictures, the reference tools) and calls it.
//
//   tirvan-thumb-bench make DIR [--jpegs N] [--bmps M]
//       writes N 4000 x 3000 JPEGs of each kind (baseline, progressive, gray, CMYK) and
//       M (default 1) 4000 x 3000 24-bit BMPs into DIR
//   tirvan-thumb-bench run --service-port P --service-pid PID --list FOLDER
//                          [--rounds R] [--size WxH] [--listings-to FILE] FILE...
//       asks the service for a thumbnail of every file over the LAN with the device client,
//       R times, checking that each is a JPEG of the size asked, while a second connection
//       lists FOLDER every millisecond; prints pictures per second, latency percentiles,
//       the service's peak memory and the listings' latency, and appends each listing's
//       milliseconds to FILE
//   tirvan-thumb-bench loop [--rounds R] [--size WxH] FILE...
//       the same thumbnails made in this process by the service's method with nothing
//       around it, the floor of what the library allows: a JPEG decoded at the largest
//       reduction up to 1/8 with the fast integer DCT, the nearest pixel taken, encoded at
//       75 with the fast DCT; a BMP (24-bit, as `make` writes them) first compressed
//       whole into a JPEG at 75 in memory, as the service's converter does
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <jpeglib.h>

#include "bench_stats.h"
#include "device/device_client.h"
#include "device/thumbnail.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::StatusKiB;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tirvan-thumb-bench: %s\n", why.c_str());
  std::exit(1);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sorts a copy, so the caller's order is kept, and picks the value at rank p*(n-1) rounded half
// up; for 10 values p=0.95 gives 8.55+0.5, index 9 (the largest) and p=0.5 gives index 5, the
// sixth. An empty vector gives 0 and the min keeps a p above 1 inside the vector.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- Pictures: photo-like content, smooth with a little grain.

uint8_t Sample(int x, int y, int c) {
  // A gradient over a 4000 x 3000 frame plus a small per-pixel grain; for x=2000, y=1500, c=0 the
  // base is 100+20=120 and the grain, the hash's low four bits less 8, lies in -8..7, so the
  // sample stays within about 8 of 120.
  uint32_t h = static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u ^
               static_cast<uint32_t>(c) * 977u;
  h ^= h >> 13;
  // Each channel c is offset by c*30 in the base, so the channels differ, and the modulo wraps the
  // base into 0..255 before the grain and the clamp.
  int base = (x * 200 / 4000 + y * 40 / 3000 + c * 30) % 256;
  int grain = static_cast<int>(h & 15) - 8;
  return static_cast<uint8_t>(std::clamp(base + grain, 0, 255));
}

// The library's error manager comes first so that cinfo->err, which points at pub, can be cast
// back to the whole Err to reach its jump buffer.
struct Err {
  jpeg_error_mgr pub;
  jmp_buf jump;
};
// Replaces the library's default error exit: instead of ending the process, any libjpeg error
// jumps back to the setjmp of the function that set it up, which returns false after cleaning up.
void ErrExit(j_common_ptr cinfo) { longjmp(reinterpret_cast<Err*>(cinfo->err)->jump, 1); }

bool WriteJpeg(const char* path, int w, int h, int comps, J_COLOR_SPACE space, bool progressive) {
  FILE* f = std::fopen(path, "wb");
  if (f == nullptr) return false;
  jpeg_compress_struct cinfo;
  Err err;
  cinfo.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrExit;
  JSAMPLE* row = static_cast<JSAMPLE*>(std::malloc(static_cast<size_t>(w) * comps));
  // Set before the library is first called, so an error in any call below lands here; the compress
  // object, the row buffer and the file are all released on that path.
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&cinfo);
    std::free(row);
    std::fclose(f);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = static_cast<JDIMENSION>(w);
  cinfo.image_height = static_cast<JDIMENSION>(h);
  cinfo.input_components = comps;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  // Quality 90 with baseline-compatible tables; only the progressive kind adds the library's
  // simple progression script on top of the same settings.
  jpeg_set_quality(&cinfo, 90, TRUE);
  if (progressive) jpeg_simple_progression(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    int y = static_cast<int>(cinfo.next_scanline);
    for (int x = 0; x < w; ++x) {
      // Component c of every pixel comes from Sample with channel c, so gray takes channel 0 alone
      // and CMYK writes four channels; jpeg_write_scanlines advances next_scanline by one row per
      // call.
      for (int c = 0; c < comps; ++c) row[x * comps + c] = Sample(x, y, c);
    }
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  // fclose's result is part of success, since buffered bytes may still fail to reach the disk
  // there.
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::free(row);
  return std::fclose(f) == 0;
}

bool WriteBmp(const std::string& path, int w, int h) {
  // Rows are padded to a multiple of 4 bytes: 4000 pixels take 12000 bytes, already aligned, while
  // 5 pixels would take 15 rounded up to 16.
  size_t rowSize = (static_cast<size_t>(w) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> head(54, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) head[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  head[0] = 'B';
  head[1] = 'M';
  // The 54 bytes are a 14-byte file header and a 40-byte info header; the total size for 4000 x
  // 3000 is 54 + 12000*3000.
  le32(2, static_cast<uint32_t>(54 + rowSize * h));
  le32(10, 54);
  le32(14, 40);
  le32(18, static_cast<uint32_t>(w));
  // A positive height marks bottom-up rows, which is why the loop below starts at the last row;
  // compression stays 0, plain pixels.
  le32(22, static_cast<uint32_t>(h));
  head[26] = 1;
  head[28] = 24;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  std::vector<char> row(rowSize, 0);
  for (int y = h - 1; y >= 0; --y) {
    for (int x = 0; x < w; ++x) {
      // Pixels are stored blue, green, red, so channel 2 goes first and the BMP shows the same
      // picture as the RGB JPEGs.
      row[3 * x] = static_cast<char>(Sample(x, y, 2));
      row[3 * x + 1] = static_cast<char>(Sample(x, y, 1));
      row[3 * x + 2] = static_cast<char>(Sample(x, y, 0));
    }
    out.write(row.data(), static_cast<std::streamsize>(row.size()));
  }
  return static_cast<bool>(out);
}

// Writes four JPEG kinds perKind times each, then bmps BMPs, all 4000 x 3000; any failed write
// ends the process, so the 0 returned is main's exit status.
int Make(const std::string& dir, int perKind, int bmps) {
  struct Kind {
    const char* name;
    int comps;
    J_COLOR_SPACE space;
    bool progressive;
  };
  const Kind kinds[] = {{"baseline", 3, JCS_RGB, false},
                        {"progressive", 3, JCS_RGB, true},
                        {"gray", 1, JCS_GRAYSCALE, false},
                        {"cmyk", 4, JCS_CMYK, false}};
  for (const Kind& k : kinds) {
    for (int i = 0; i < perKind; ++i) {
      std::string path = dir + "/photo-" + k.name + "-" + std::to_string(i) + ".jpg";
      if (!WriteJpeg(path.c_str(), 4000, 3000, k.comps, k.space, k.progressive))
        Die("cannot write " + path);
    }
  }
  for (int i = 0; i < bmps; ++i) {
    if (!WriteBmp(dir + "/photo-" + std::to_string(i) + ".bmp", 4000, 3000)) {
      Die("cannot write a BMP");
    }
  }
  return 0;
}

// ---- The bare library loop: scaled decode, nearest neighbour, encode at 75.

// Reads a bottom-up 24-bit BMP into top-down RGB rows; false for anything else.
bool ReadBmp24(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgb) {
  std::ifstream in(path, std::ios::binary);
  uint8_t head[54];
  // Only the signature, positive sizes and 24 bits per pixel are checked; a negative, top-down
  // height is refused because le32 reads the field as signed.
  if (!in.read(reinterpret_cast<char*>(head), sizeof head) || head[0] != 'B' || head[1] != 'M') return false;
  auto le32 = [&](int at) {
    return static_cast<int32_t>(head[at] | head[at + 1] << 8 | head[at + 2] << 16 |
                                static_cast<uint32_t>(head[at + 3]) << 24);
  };
  *w = le32(18);
  *h = le32(22);
  if (*w <= 0 || *h <= 0 || head[28] != 24) return false;
  // Pixel rows start at the offset the header gives, not necessarily right after the 54 bytes.
  in.seekg(le32(10));
  const size_t rowSize = (static_cast<size_t>(*w) * 3 + 3) & ~size_t(3);
  std::vector<uint8_t> row(rowSize);
  rgb->resize(static_cast<size_t>(*w) * *h * 3);
  // The first row in the file is the picture's bottom, so it fills the last output row, and each
  // pixel's blue and red are swapped into RGB order.
  for (int y = *h - 1; y >= 0; --y) {
    if (!in.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(rowSize))) return false;
    uint8_t* out = rgb->data() + static_cast<size_t>(y) * *w * 3;
    for (int x = 0; x < *w; ++x) {
      out[3 * x] = row[3 * x + 2];
      out[3 * x + 1] = row[3 * x + 1];
      out[3 * x + 2] = row[3 * x];
    }
  }
  return true;
}

// RGB rows compressed into a JPEG in memory, at 75 with the library's defaults.
bool RgbToJpeg(const uint8_t* rgb, int w, int h, std::vector<uint8_t>* jpeg) {
  jpeg_compress_struct c;
  Err err;
  c.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrExit;
  unsigned char* out = nullptr;
  unsigned long outLen = 0;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_compress(&c);
    std::free(out);
    return false;
  }
  jpeg_create_compress(&c);
  // jpeg_mem_dest makes the library allocate and grow the output buffer; it is freed with free
  // once copied, and on the error path too.
  jpeg_mem_dest(&c, &out, &outLen);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  // Baseline is not forced here, unlike the thumbnail encoder below.
  jpeg_set_quality(&c, 75, FALSE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<uint8_t*>(rgb) + static_cast<size_t>(c.next_scanline) * w * 3;
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg->assign(out, out + outLen);
  std::free(out);
  jpeg_destroy_compress(&c);
  return true;
}

// A BMP compressed whole into a JPEG, as the service's converter does.
bool BmpToJpeg(const std::string& path, std::vector<uint8_t>* jpeg) {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  return ReadBmp24(path, &w, &h, &rgb) && RgbToJpeg(rgb.data(), w, h, jpeg);
}

bool EndsWith(const std::string& s, const char* tail) {
  const size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// The thumbnail of a JPEG file (read through a stream), or of a BMP converted first.
bool BareThumb(const std::string& path, int tw, int th, std::vector<uint8_t>* pixels,
               size_t* outBytes) {
  // The suffix test is case-sensitive, so a name ending in ".BMP" is read as a JPEG and fails
  // there.
  const bool bmp = EndsWith(path, ".bmp");
  std::vector<uint8_t> converted;
  if (bmp && !BmpToJpeg(path, &converted)) return false;
  FILE* const f = bmp ? nullptr : std::fopen(path.c_str(), "rb");
  if (!bmp && f == nullptr) return false;
  jpeg_decompress_struct d;
  jpeg_compress_struct c;
  Err err;
  d.err = jpeg_std_error(&err.pub);
  // Both objects share one error manager, so an error in either decoding or encoding jumps to the
  // same setjmp; compressing makes sure the compress object is destroyed only once it has been
  // created.
  c.err = &err.pub;
  err.pub.error_exit = ErrExit;
  unsigned char* out = nullptr;
  unsigned long outLen = 0;
  bool compressing = false;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    if (compressing) jpeg_destroy_compress(&c);
    if (f != nullptr) std::fclose(f);
    return false;
  }
  jpeg_create_decompress(&d);
  if (f != nullptr) {
    jpeg_stdio_src(&d, f);
  } else {
    jpeg_mem_src(&d, converted.data(), static_cast<unsigned long>(converted.size()));
  }
  jpeg_read_header(&d, TRUE);
  // The whole ratio of picture to thumbnail, at least 1 and at most 8; 4000 x 3000 to 160 x 120
  // gives min(25, 25) = 25, clamped to 8, a 500 x 375 decode, while a 200 x 150 picture gives 1
  // and is decoded whole.
  int scale = std::clamp(static_cast<int>(std::min(d.image_width / static_cast<unsigned>(tw),
                                                   d.image_height / static_cast<unsigned>(th))),
                         1, 8);
  d.scale_num = 1;
  d.scale_denom = static_cast<unsigned>(scale);
  // Fast integer DCT without fancy upsampling or block smoothing trades some quality for decoding
  // speed.
  d.dct_method = JDCT_IFAST;
  d.do_fancy_upsampling = FALSE;
  d.do_block_smoothing = FALSE;
  jpeg_start_decompress(&d);
  int dw = static_cast<int>(d.output_width), dh = static_cast<int>(d.output_height);
  int comps = d.output_components;
  // Components and colour space come from the decoder, so a gray picture yields a one-component
  // thumbnail and the encoder is told the same space.
  J_COLOR_SPACE space = d.out_color_space;
  pixels->resize(static_cast<size_t>(dw) * dh * comps);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = pixels->data() + static_cast<size_t>(d.output_scanline) * dw * comps;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  // Nearest pixel: row y*dh/th and column x*dw/tw; for dh=375, th=120 the last row 119 reads
  // source row 371. Since y<th and x<tw the indices stay below dh and dw.
  std::vector<uint8_t> small(static_cast<size_t>(tw) * th * comps);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      std::memcpy(
          &small[(static_cast<size_t>(y) * tw + x) * comps],
          &(*pixels)[(static_cast<size_t>(y) * dh / th * dw + static_cast<size_t>(x) * dw / tw) *
                     comps],
          static_cast<size_t>(comps));
    }
  }
  jpeg_create_compress(&c);
  compressing = true;
  jpeg_mem_dest(&c, &out, &outLen);
  c.image_width = static_cast<JDIMENSION>(tw);
  c.image_height = static_cast<JDIMENSION>(th);
  c.input_components = comps;
  c.in_color_space = space;
  jpeg_set_defaults(&c);
  // Set after jpeg_set_defaults, which resets the DCT method to its default.
  c.dct_method = JDCT_IFAST;
  jpeg_set_quality(&c, 75, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (int y = 0; y < th; ++y) {
    JSAMPROW row = &small[static_cast<size_t>(y) * tw * comps];
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  *outBytes = outLen;
  std::free(out);
  jpeg_destroy_compress(&c);
  jpeg_destroy_decompress(&d);
  if (f != nullptr) std::fclose(f);
  return true;
}

// Options shared by run and loop; an empty listingsTo means the listings' times are not written to
// a file.
struct Common {
  int rounds = 3;
  int width = 160, height = 120;
  std::vector<std::string> files;
  std::string listingsTo;
};

// Whether bytes are a whole JPEG of width x height.
bool IsJpegOfSize(const std::vector<uint8_t>& bytes, int width, int height) {
  jpeg_decompress_struct d;
  Err err;
  d.err = jpeg_std_error(&err.pub);
  err.pub.error_exit = ErrExit;
  if (setjmp(err.jump) != 0) {
    jpeg_destroy_decompress(&d);
    return false;
  }
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Only the header is parsed here; the size comes from it, and anything the library refuses while
  // reading it makes the answer false through the jump.
  jpeg_read_header(&d, TRUE);
  bool ok = static_cast<int>(d.image_width) == width && static_cast<int>(d.image_height) == height;
  jpeg_destroy_decompress(&d);
  return ok;
}

// The timed span covers every round, including file reading and, for BMPs, the conversion; pixels
// is reused across calls so its buffer is not allocated again for pictures of the same size.
int Loop(const Common& o) {
  std::vector<uint8_t> pixels;
  size_t bytes = 0;
  auto start = Clock::now();
  size_t n = 0;
  for (int r = 0; r < o.rounds; ++r) {
    for (const std::string& f : o.files) {
      if (!BareThumb(f, o.width, o.height, &pixels, &bytes))
        Die("bare thumbnail of " + f + " failed");
      ++n;
    }
  }
  double secs = Seconds(Clock::now() - start);
  std::printf("bare-loop pictures=%zu seconds=%.3f per_second=%.2f\n", n, secs,
              static_cast<double>(n) / secs);
  return 0;
}

int Run(const Common& o, uint16_t port, int pid, const std::string& listFolder) {
  std::string error;
  auto transport = device::ConnectTcp("127.0.0.1", port, 5000, &error);
  if (!transport) Die(error);
  device::DeviceClient client(std::move(transport));
  client.SetTimeout(60000);

  // A second device lists a folder all along: its waits show how long the service's
  // loop is held by each thumbnail.
  std::atomic<bool> done{false};
  // Written only by the lister thread and read here only after it is joined, so no lock is needed;
  // if that connection or a listing fails, the thread stops and the list stays short or empty.
  std::vector<double> listWaits;
  std::thread lister([&] {
    std::string err;
    auto t = device::ConnectTcp("127.0.0.1", port, 5000, &err);
    if (!t) return;
    device::DeviceClient other(std::move(t));
    other.SetTimeout(60000);
    std::vector<device::FolderEntry> entries;
    while (!done.load()) {
      auto s = Clock::now();
      if (!other.ListFolder(listFolder, entries)) return;
      listWaits.push_back(Seconds(Clock::now() - s) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  std::vector<double> latencies;
  size_t bytes = 0;
  uint32_t seq = 1;
  auto start = Clock::now();
  for (int r = 0; r < o.rounds; ++r) {
    for (const std::string& f : o.files) {
      device::ThumbnailResult thumb;
      device::ThumbnailError err;
      // Each latency spans only the fetch; the JPEG check below is outside it but inside the total
      // seconds.
      auto s = Clock::now();
      if (!device::FetchThumbnail(client, seq++, f, static_cast<uint16_t>(o.width),
                                  static_cast<uint16_t>(o.height), thumb, &err)) {
        // The lister is stopped and joined before the process ends on each failure path.
        done = true;
        lister.join();
        Die("thumbnail of " + f + ": " + err.text);
      }
      latencies.push_back(Seconds(Clock::now() - s) * 1000);
      if (!IsJpegOfSize(thumb.jpeg, o.width, o.height)) {
        done = true;
        lister.join();
        Die("the thumbnail of " + f + " is not a JPEG of the size asked");
      }
      bytes += thumb.jpeg.size();
    }
  }
  double secs = Seconds(Clock::now() - start);
  done = true;
  lister.join();
  if (!o.listingsTo.empty()) {
    // Opened for appending, so several runs gather their listings in one file, one millisecond
    // value per line.
    FILE* out = std::fopen(o.listingsTo.c_str(), "a");
    if (out == nullptr) Die("cannot write " + o.listingsTo);
    for (double ms : listWaits) std::fprintf(out, "%.3f\n", ms);
    std::fclose(out);
  }
  // Mean bytes use integer division guarded against zero pictures; peak memory is StatusKiB's
  // value for VmHWM divided by 1024, taken after all rounds.
  std::printf(
      "service pictures=%zu seconds=%.3f per_second=%.2f p50_ms=%.1f p95_ms=%.1f "
      "mean_bytes=%zu peak_rss_mib=%.1f listing_max_ms=%.1f listing_p95_ms=%.1f "
      "listing_p99_ms=%.1f\n",
      latencies.size(), secs, static_cast<double>(latencies.size()) / secs,
      Percentile(latencies, 0.5), Percentile(latencies, 0.95),
      bytes / std::max<size_t>(1, latencies.size()),
      static_cast<double>(StatusKiB(pid, "VmHWM")) / 1024.0,
      listWaits.empty() ? 0.0 : *std::max_element(listWaits.begin(), listWaits.end()),
      Percentile(listWaits, 0.95), Percentile(listWaits, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every mode needs a second argument: the folder for make, at least one argument for the others.
  if (argc < 3) Die("usage: make DIR | run ... FILE... | loop ... FILE...");
  std::string mode = argv[1];
  if (mode == "make") {
    int perKind = 3, bmps = 1;
    // Make's options start after DIR and go in pairs; an option with no value after it is ignored,
    // and counts below 1 JPEG or 0 BMPs are raised to those floors.
    for (int i = 3; i + 1 < argc; i += 2) {
      std::string k = argv[i];
      if (k == "--jpegs") perKind = std::atoi(argv[i + 1]);
      else if (k == "--bmps") bmps = std::atoi(argv[i + 1]);
      else Die("unknown option " + k);
    }
    return Make(argv[2], std::max(1, perKind), std::max(0, bmps));
  }
  Common o;
  uint16_t port = 0;
  int pid = 0;
  std::string list;
  // Any argument that is not a known option followed by a value becomes a file, so a trailing
  // option without its value is taken as a file name.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--service-port" && more) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--service-pid" && more) {
      pid = std::atoi(argv[++i]);
    } else if (a == "--list" && more) {
      list = argv[++i];
    } else if (a == "--rounds" && more) {
      o.rounds = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--listings-to" && more) {
      o.listingsTo = argv[++i];
    } else if (a == "--size" && more) {
      if (std::sscanf(argv[++i], "%dx%d", &o.width, &o.height) != 2) Die("--size needs WxH");
    } else {
      o.files.push_back(a);
    }
  }
  // Checked before the mode, so an unknown mode with no files is reported as no files; loop
  // ignores the service options.
  if (o.files.empty()) Die("no files");
  if (mode == "loop") return Loop(o);
  if (mode == "run") {
    if (port == 0 || pid == 0 || list.empty())
      Die("run needs --service-port, --service-pid, --list");
    return Run(o, port, pid, list);
  }
  Die("unknown mode " + mode);
}
