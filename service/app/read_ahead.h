// The read-ahead of a large LAN download: its packages read on a thread of their own into
// buffers that the connection's output references until they are sent, all downloads'
// buffers together within one budget (kReadAheadBudgetEnv).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include <event2/buffer.h>

#include "app/package_stream.h"

// The buffer bytes all LAN downloads read ahead together hold at most (each running
// read-ahead an equal share, at least 8 buffers of 16 packages); the environment
// variable sets another budget.
inline constexpr const char* kReadAheadBudgetEnv = "TIRVAN_DOWNLOAD_READAHEAD_BYTES";
inline constexpr int64_t kDefaultReadAheadBudget = 32 << 20;
void SetReadAheadBudget(int64_t bytes);
// The bytes of all read-ahead buffers now.
int64_t ReadAheadBytesMapped();

// A LAN download read ahead: kReadAheadSlots buffers of up to kMaxPackagesPerFill packages
// each (about 4 MiB for one download). Each buffer is read with one preadv and handed over
// whole; each side wakes the other only once half the buffers are ready for it, so the
// two threads meet about once per 2 MB: the wake-ups and the file system's per-read work
// were a large share of the download's processor time with 256 KB buffers and a wake-up
// per buffer. All read-aheads together share one budget of buffer bytes: each gets an
// equal part of it, its buffers sized to that part (never below kMinSlotPackages), so
// the service's memory does not grow with the number of downloads.
inline constexpr size_t kReadAheadSlots = 8;
inline constexpr size_t kReadAheadBatch = kReadAheadSlots / 2;
inline constexpr size_t kMinSlotPackages = 16;

// The budget all read-aheads' buffers share.
struct ReadAheadBudget {
  // A read-ahead starts or ends reading: the share of each changes.
  static void Started();
  static void Ended();
  // The packages a free buffer of held packages (0: none yet) should have now: the equal
  // share, or less while the buffers of earlier downloads, made with a larger share, have
  // not shrunk yet; never below kMinSlotPackages.
  static size_t SlotPackages(size_t held);
  // Buffers are mapped on their own, so that a buffer let go returns its pages to the
  // system at once rather than staying in an allocator's arena. Null when none can be
  // mapped.
  static uint8_t* Map(size_t packages);
  static void Unmap(uint8_t* data, size_t packages);
};

// A LAN download's packages read ahead on a thread of its own, so that copying the file
// out of the page cache (or waiting for the disk) runs beside the server's thread, which
// only hands the filled buffers to the connection's output. The output references a
// buffer until it has been written to the socket, and then frees it for the next read.
// Shared by the reader, the writer and the output's references: whichever lets go last
// frees it.
class ReadAhead {
 public:
  ReadAhead(int fd, int64_t size, int64_t offset, uint32_t seq, uint64_t connId);
  ~ReadAhead();

  // The reader's loop: fills the slots in ring order as they come free, until the stream
  // is done, a read fails or Stop. Both sides wake the other in batches: the reader
  // waits until half the slots are free (unless the writer has nothing left to send), and
  // wakes a waiting writer once half the slots are filled (or it must wait itself). A
  // slot's buffer is allocated when it is first filled, so a download of a few
  // megabytes takes only the buffers it uses, and sized anew when the share of the
  // budget has changed since.
  void Run();

  enum class HandResult { Handed, Waiting, Drained, Failed };
  // Hands the filled slots, in order, to out until about room bytes are queued. Drained
  // once every package has been handed over; Failed once a read has failed and what was
  // read before it has been handed over, or when the output takes no more. Waiting when
  // nothing was ready: the reader then wakes the writer when it has filled the next slot.
  HandResult Hand(const std::shared_ptr<ReadAhead>& self, evbuffer* out, size_t room);

  // Stops the reader and waits until it has left the file alone.
  void Stop();

  // Whether the reader failed for want of memory rather than of the file.
  bool NoMemory();

  // Without a reader thread the writer reads on its own thread.
  void ReaderNotStarted();

 private:
  enum class SlotState { Free, Filled, Queued };
  struct Slot {
    uint8_t* data = nullptr;  // mapped, room for packages packages
    size_t packages = 0;
    size_t len = 0;
    SlotState state = SlotState::Free;
    void Release();
  };
  // What the output holds with a queued slot: the slot, and the state that owns it.
  struct SlotRef {
    std::shared_ptr<ReadAhead> owner;
    Slot* slot;
  };

  // Under m_mutex: whether the reader should fill its next slot now.
  bool ReaderMayGo() const;

  static void ReleaseSlot(const void* data, size_t len, void* arg);

  std::mutex m_mutex;
  std::condition_variable m_cond;
  PackageStream m_stream;  // the reader's alone
  uint64_t m_connId;
  Slot m_slots[kReadAheadSlots];
  size_t m_fillAt = 0;  // the next slot the reader fills
  size_t m_sendAt = 0;  // the next slot the writer hands over
  bool m_stop = false;
  bool m_readerDone = false;
  bool m_failed = false;
  bool m_noMemory = false;  // the failure was a buffer that could not be allocated
  bool m_writerWaiting = false;
  bool m_readerWaiting = false;  // the reader waits for slots to come free
  size_t m_free = kReadAheadSlots;  // slots in each state
  size_t m_filled = 0;
};
