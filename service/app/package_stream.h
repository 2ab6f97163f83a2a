// What every download shares, whichever way it goes (LAN TCP, UDT, the relay): the
// packages a file is sent in, the end message, the count of running downloads and the
// stop requests that no relayed download has heard yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "comm/wire.h"

inline constexpr uint32_t kPackageDataSize = 1000;  // data bytes in a full package
inline constexpr uint32_t kDataHeadSize = kDownLoadDataHeadSize;  // DownLoadDataHead
inline constexpr uint32_t kPackageSize = kDataHeadSize + kPackageDataSize;
inline constexpr uint32_t kDownLoadOverSize = 12;
// Packages built by one Fill at most (a refill of a LAN download read on the server's
// thread builds that many).
inline constexpr size_t kMaxPackagesPerFill = 512;

// Downloads that are sending (LAN, UDT and relayed), guarded by g_MutexDownLoadCount.
extern int32_t g_DownLoadCount;
// Numbers of stop requests that no relayed download has heard yet, guarded by
// g_StopDownLoadMutex. The request itself reaches its download by device and number
// (StopInterDownLoad); the download takes the number off this list when it stops.
extern std::list<uint32_t> g_StopDownLoadList;

int32_t GetDownLoadCount();
void AddDownLoadCount(int32_t delta);

// The 12-byte DownLoadOverMsg: "0" when the whole file was sent, "1" on failure.
void EncodeDownLoadOver(uint8_t out[kDownLoadOverSize], uint32_t seq, bool ok);

// Packages of one download: from the start offset to the size the file had when it was
// opened, at most 1,000 data bytes each, numbered from offset / 1,000 + 1. A remainder
// that is a multiple of 1,000 (0 included) ends with a package without data.
class PackageStream {
 public:
  PackageStream(int fd, int64_t size, int64_t offset, uint32_t seq);
  bool Done() const { return m_left == 0; }
  // Writes up to maxPackages whole packages (heads and data) into out, which has room
  // for maxPackages * kPackageSize bytes. The bytes written, or -1 when the file cannot
  // be read or ends before its size.
  ptrdiff_t Fill(uint8_t* out, size_t maxPackages);

 private:
  int m_fd;
  uint32_t m_seq;
  int64_t m_pos;        // file position of the next package's data
  int64_t m_end;        // the size
  uint32_t m_next;      // number of the next package
  uint64_t m_left;      // packages still to build
};
