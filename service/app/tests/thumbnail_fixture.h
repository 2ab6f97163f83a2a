// The thumbnail tests' shared pieces: a share with pictures in a real configuration
// database, and the reader that checks the messages of one thumbnail.
#pragma once

#include "app/thumbnail.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "comm/config_db.h"
#include "comm/core.h"
#include "comm/opcodes.h"
#include "comm/sqlite_db.h"
#include "picture_fixtures.h"
#include "support/source_tree.h"
#include "support/temp_dir.h"

namespace thumbtest {

namespace fs = std::filesystem;

using fixtures::Bytes;
using fixtures::Decoded;
using fixtures::Kind;

inline constexpr int64_t kMTime = 1600000000;

// The 360-byte request record.
inline Bytes Record(int width, int height, const std::string& path) {
  Bytes r(kThumbRequestSize, 0);
  wire::PutU16(r.data(), static_cast<uint16_t>(width));
  wire::PutU16(r.data() + 2, static_cast<uint16_t>(height));
  std::memcpy(r.data() + 4, path.data(), std::min(path.size(), kThumbPathField));
  return r;
}

// The 4000 × 3000 photo of the size cases, made once.
inline const Bytes& BigPhoto() {
  static const Bytes photo = fixtures::MakeJpeg(4000, 3000, Kind::Baseline);
  return photo;
}

// What one request brought back, whatever the transport: the messages in order.
struct Answer {
  std::vector<Bytes> messages;  // each a whole MsgHead message
  Bytes thumbnail;              // the chunks put together
  int status = -1;              // of the final status message
  std::string fault;            // the first thing wrong with the sequence
};

// Checks the sequence of messages of one thumbnail: chunks of at most 1,000 bytes at
// consecutive offsets, each with the same total and sequence number, then one status.
inline Answer Collect(const std::vector<Bytes>& messages, uint32_t seq) {
  Answer a;
  a.messages = messages;
  uint32_t total = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    const Bytes& m = messages[i];
    auto fault = [&](const std::string& what) {
      if (a.fault.empty()) a.fault = "message " + std::to_string(i) + ": " + what;
    };
    if (m.size() < 12) {
      fault("too short");
      continue;
    }
    MsgHead h = MsgHead::Decode(m.data());
    if (h.length != m.size()) fault("length field");
    if (h.seq != seq) fault("sequence number");
    if (h.opcode == OP_THUMB_STATUS) {
      if (m.size() != kThumbStatusSize) fault("status size");
      if (i + 1 != messages.size()) fault("status is not last");
      a.status = wire::GetU16(m.data() + 8);
      if (wire::GetU16(m.data() + 10) != 0) fault("status padding");
      continue;
    }
    if (h.opcode != OP_REQ_DOWNLOAD_THUMB_NIAL) fault("opcode");
    size_t n = m.size() - kThumbDataHeadSize;
    if (n < 1 || n > kThumbChunkSize) fault("chunk size");
    uint32_t t = wire::GetU32(m.data() + 8);
    if (i == 0) total = t;
    if (t != total) fault("total differs");
    if (wire::GetU32(m.data() + 12) != a.thumbnail.size()) fault("offset");
    if (n != kThumbChunkSize && a.thumbnail.size() + n != total)
      fault("short chunk before the end");
    a.thumbnail.insert(a.thumbnail.end(), m.begin() + kThumbDataHeadSize, m.end());
  }
  if (a.status == 0 && a.thumbnail.size() != total) a.fault = "thumbnail shorter than its total";
  if (a.status < 0 && a.fault.empty()) a.fault = "no status";
  return a;
}

// A share folder with pictures in it, in a real configuration database. The working
// directory and TMPDIR point to empty folders that must stay empty.
class ThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_DB.OpenFile(m_tmp.Sub("Tirvan.db").c_str());
    g_DB.RunCommand(support::ShippedSchema().c_str());
    m_tmp.MakeDir("share");
    m_tmp.MakeDir("outside");
    m_share = fs::canonical(m_tmp.Sub("share")).string();
    ASSERT_EQ(SetShareInfo({m_share}), 0);

    m_cwd = fs::current_path();
    fs::current_path(m_work.path());
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr) m_oldTmp = tmp;
    m_hadTmp = tmp != nullptr;
    ::setenv("TMPDIR", m_scratch.path().c_str(), 1);
    SetThumbLimits(ThumbLimits{});
  }
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(m_work.path())) << "left in the working directory";
    EXPECT_TRUE(fs::is_empty(m_scratch.path())) << "left in TMPDIR";
    fs::current_path(m_cwd);
    if (m_hadTmp) {
      ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    SetThumbLimits(ThumbLimits{});
    g_DB.CloseFile();
  }

  // Writes a file in the share (or anywhere under the temp folder) with a known mtime.
  std::string Put(const std::string& rel, const Bytes& content) {
    m_tmp.Write(rel, fixtures::AsString(content));
    std::string path = fs::canonical(m_tmp.Sub(rel)).string();
    timespec times[2] = {{kMTime, 0}, {kMTime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    return path;
  }

  // The pictures of the end-to-end cases, by name: JPEG kinds and BMPs.
  struct Picture {
    std::string name;
    Bytes content;
    int components;
  };
  static std::vector<Picture> Pictures() {
    fixtures::BmpSpec bmp8;
    bmp8.width = 300;
    bmp8.height = 200;
    bmp8.bits = 8;
    for (uint32_t i = 0; i < 256; ++i) bmp8.palette.push_back(i * 0x010101);
    fixtures::BmpSpec bmp24;
    bmp24.width = 300;
    bmp24.height = 200;
    auto grad = [](int x, int y, int c) { return fixtures::Gradient(x, y, c, 300, 200); };
    return {
        {"baseline.jpg", fixtures::MakeJpeg(640, 480, Kind::Baseline), 3},
        {"progressive.jpg", fixtures::MakeJpeg(640, 480, Kind::Progressive), 3},
        {"gray.jpg", fixtures::MakeJpeg(640, 480, Kind::Gray), 1},
        {"cmyk.jpg", fixtures::MakeJpeg(640, 480, Kind::Cmyk), 4},
        {"eight.bmp", fixtures::MakeBmp(bmp8, grad), 3},
        {"twentyfour.BMP", fixtures::MakeBmp(bmp24, grad), 3},
    };
  }

  support::TempDir m_tmp;
  support::TempDir m_work;
  support::TempDir m_scratch;
  std::string m_share;
  fs::path m_cwd;
  std::string m_oldTmp;
  bool m_hadTmp = false;
};

}  // namespace thumbtest
