#include "app/package_stream.h"

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "comm/core.h"
#include "comm/opcodes.h"
#include "comm/wire.h"

static_assert(kMaxPackagesPerFill <= IOV_MAX);

int32_t g_DownLoadCount = 0;

namespace {

// Reads at pos into the pieces of iov (which it may change). False on an error or when
// the file ends first.
bool PreadvAll(int fd, iovec* iov, size_t count, int64_t pos) {
  while (count > 0) {
    ssize_t n = ::preadv(fd, iov, static_cast<int>(std::min<size_t>(count, IOV_MAX)),
                         static_cast<off_t>(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pos += n;
    auto left = static_cast<size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (left > 0) {
      iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int32_t GetDownLoadCount() {
  std::lock_guard<std::mutex> lock(g_MutexDownLoadCount);
  return g_DownLoadCount;
}

void AddDownLoadCount(int32_t delta) {
  std::lock_guard<std::mutex> lock(g_MutexDownLoadCount);
  g_DownLoadCount += delta;
}

void EncodeDownLoadOver(uint8_t out[kDownLoadOverSize], uint32_t seq, bool ok) {
  std::memset(out, 0, kDownLoadOverSize);
  MsgHead{static_cast<uint16_t>(kDownLoadOverSize), OP_DOWN_LOAD_OVER, seq}.Encode(out);
  out[8] = ok ? '0' : '1';
}

PackageStream::PackageStream(int fd, int64_t size, int64_t offset, uint32_t seq)
    : m_fd(fd), m_seq(seq), m_pos(offset), m_end(size) {
  m_next = static_cast<uint32_t>(offset / kPackageDataSize) + 1;
  int64_t remaining = std::max<int64_t>(0, size - offset);
  m_left = static_cast<uint64_t>(remaining / kPackageDataSize) + 1;
}

ptrdiff_t PackageStream::Fill(uint8_t* out, size_t maxPackages) {
  size_t n = static_cast<size_t>(std::min<uint64_t>({m_left, maxPackages, kMaxPackagesPerFill}));
  if (n == 0) return 0;
  // Every package but the last of the stream is full, so the data is one run of the file,
  // read with one preadv straight into each package's place behind its head.
  iovec iov[kMaxPackagesPerFill];
  size_t nvec = 0;
  size_t at = 0;
  int64_t pos = m_pos;
  for (size_t i = 0; i < n; ++i) {
    auto len = static_cast<uint32_t>(
        std::clamp<int64_t>(m_end - pos, 0, static_cast<int64_t>(kPackageDataSize)));
    uint8_t* head = out + at;
    MsgHead{static_cast<uint16_t>(kDataHeadSize + len), OP_DOWN_LOAD_DATA, m_seq}.Encode(head);
    wire::PutU32(head + 8, m_next + static_cast<uint32_t>(i));
    wire::PutU32(head + 12, 0);
    wire::PutU32(head + 16, 0);
    if (len > 0) iov[nvec++] = iovec{head + kDataHeadSize, len};
    at += kDataHeadSize + len;
    pos += len;
  }
  if (!PreadvAll(m_fd, iov, nvec, m_pos)) return -1;
  m_pos = pos;
  m_next += static_cast<uint32_t>(n);
  m_left -= n;
  return static_cast<ptrdiff_t>(at);
}
