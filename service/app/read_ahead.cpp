/*
 * Shares one byte budget among the read-ahead buffers of all LAN downloads, and runs each
 * download's reader and writer over a ring of slots. Run fills Free slots in ring order on the
 * reader's thread. Hand passes Filled slots to the evbuffer as references. ReleaseSlot returns
 * each slot to Free once the output lets it go. The three meet under m_mutex and wake each other
 * through m_cond and OS_WakeConnWriter.
 */
#include "app/read_ahead.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "comm/local_server.h"

namespace {

std::atomic<int64_t> g_readAheadBudget{kDefaultReadAheadBudget};
std::atomic<int64_t> g_readAheadsRunning{0};
std::atomic<int64_t> g_readAheadMapped{0};  // bytes of all read-ahead buffers

// Packages for a read-ahead's buffer: its equal share of the budget, never below
// kMinSlotPackages.
size_t SharePackages() {
  // Example: with the default 32 MiB and four readers running, each slot gets 1 MiB, that is 1 MiB
  // / kPackageSize packages clamped to 16..512; a budget of 0 gives 16.
  const int64_t running = std::max<int64_t>(1, g_readAheadsRunning.load());
  const int64_t bytes =
      g_readAheadBudget.load() / running / static_cast<int64_t>(kReadAheadSlots);
  return std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(0, bytes)) / kPackageSize,
                            kMinSlotPackages, kMaxPackagesPerFill);
}

// Packages the budget has left for one more buffer beside those mapped (held bytes of
// the buffer about to be replaced count as free).
size_t LeftPackages(size_t held) {
  // Example: when other buffers already fill the budget, this gives 0, and SlotPackages still
  // returns kMinSlotPackages, so a minimum buffer is mapped even over budget.
  const int64_t left = g_readAheadBudget.load() - g_readAheadMapped.load() +
                       static_cast<int64_t>(held * kPackageSize);
  return static_cast<size_t>(std::max<int64_t>(0, left)) / kPackageSize;
}

}  // namespace

void ReadAheadBudget::Started() { ++g_readAheadsRunning; }
void ReadAheadBudget::Ended() { --g_readAheadsRunning; }

size_t ReadAheadBudget::SlotPackages(size_t held) {
  return std::max(kMinSlotPackages, std::min(SharePackages(), LeftPackages(held)));
}

uint8_t* ReadAheadBudget::Map(size_t packages) {
  const size_t bytes = packages * kPackageSize;
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  g_readAheadMapped += static_cast<int64_t>(bytes);
  return static_cast<uint8_t*>(p);
}

void ReadAheadBudget::Unmap(uint8_t* data, size_t packages) {
  const size_t bytes = packages * kPackageSize;
  ::munmap(data, bytes);
  g_readAheadMapped -= static_cast<int64_t>(bytes);
}

void SetReadAheadBudget(int64_t bytes) { g_readAheadBudget = std::max<int64_t>(0, bytes); }

int64_t ReadAheadBytesMapped() { return g_readAheadMapped.load(); }

ReadAhead::ReadAhead(int fd, int64_t size, int64_t offset, uint32_t seq, uint64_t connId)
    : m_stream(fd, size, offset, seq), m_connId(connId) {}

ReadAhead::~ReadAhead() {
  for (Slot& slot : m_slots) slot.Release();
}

void ReadAhead::Run() {
  ReadAheadBudget::Started();
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_readerWaiting = true;
    m_cond.wait(lock, [&] { return m_stop || ReaderMayGo(); });
    m_readerWaiting = false;
    if (m_stop) break;
    Slot& slot = m_slots[m_fillAt];
    lock.unlock();
    // A buffer is replaced only when its size differs from the current target; its own packages
    // count as free, so it is not shrunk just for taking up room.
    if (slot.data != nullptr && slot.packages != ReadAheadBudget::SlotPackages(slot.packages)) slot.Release();
    if (slot.data == nullptr) {
      const size_t packages = ReadAheadBudget::SlotPackages(0);
      slot.data = ReadAheadBudget::Map(packages);
      if (slot.data != nullptr) slot.packages = packages;
    }
    // A failed Map gives -1, the same as a read error; m_noMemory below tells the two apart.
    ptrdiff_t n = slot.data != nullptr ? m_stream.Fill(slot.data, slot.packages) : -1;
    lock.lock();
    if (n < 0) {
      m_failed = true;
      m_noMemory = slot.data == nullptr;
      break;
    }
    slot.len = static_cast<size_t>(n);
    slot.state = SlotState::Filled;
    // The counters follow the slot states, so that ReaderMayGo can decide without scanning the
    // ring.
    --m_free;
    ++m_filled;
    m_fillAt = (m_fillAt + 1) % kReadAheadSlots;
    // Done leaves before any wake-up here; the exit path always wakes the writer.
    if (m_stream.Done()) break;
    if (m_writerWaiting && (m_filled >= kReadAheadBatch || !ReaderMayGo())) {
      m_writerWaiting = false;
      lock.unlock();
      OS_WakeConnWriter(m_connId);
      lock.lock();
    }
  }
  // From here on the reader leaves the file alone: the writer may close it.
  m_readerDone = true;
  ReadAheadBudget::Ended();
  m_cond.notify_all();
  lock.unlock();
  // The writer is woken after the lock is dropped, so that its thread never waits on m_mutex for
  // this call.
  OS_WakeConnWriter(m_connId);
}

ReadAhead::HandResult ReadAhead::Hand(const std::shared_ptr<ReadAhead>& self, evbuffer* out,
                                      size_t room) {
  std::lock_guard<std::mutex> lock(m_mutex);
  bool handed = false;
  for (;;) {
    Slot& slot = m_slots[m_sendAt];
    // The first Filled slot is handed even when room is 0; later ones only while room is left,
    // which is reduced by each slot's length and stops at 0.
    if (slot.state != SlotState::Filled || (handed && room == 0)) break;
    // The reference holds a shared_ptr, so the ReadAhead and its buffers outlive any data the
    // output still points to.
    auto* ref = new (std::nothrow) SlotRef{self, &slot};
    if (ref == nullptr ||
        evbuffer_add_reference(out, slot.data, slot.len, ReleaseSlot, ref) != 0) {
      delete ref;
      return HandResult::Failed;
    }
    slot.state = SlotState::Queued;
    --m_filled;
    room -= std::min(room, slot.len);
    m_sendAt = (m_sendAt + 1) % kReadAheadSlots;
    handed = true;
  }
  if (handed) {
    if (m_readerWaiting && ReaderMayGo()) m_cond.notify_all();
    return HandResult::Handed;
  }
  // A failure is only reported once no Filled slot is left, so everything read before it is sent
  // first.
  if (m_readerDone) return m_failed ? HandResult::Failed : HandResult::Drained;
  m_writerWaiting = true;
  return HandResult::Waiting;
}

void ReadAhead::Stop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_stop = true;
  m_cond.notify_all();
  // Blocks until m_readerDone: without a reader thread, ReaderNotStarted must already have set it,
  // or this wait never ends.
  m_cond.wait(lock, [&] { return m_readerDone; });
}

bool ReadAhead::NoMemory() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_noMemory;
}

void ReadAhead::ReaderNotStarted() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_readerDone = true;
}

void ReadAhead::Slot::Release() {
  if (data != nullptr) ReadAheadBudget::Unmap(data, packages);
  data = nullptr;
  packages = 0;
}

bool ReadAhead::ReaderMayGo() const {
  // Example: with 3 slots free and 2 filled, the reader waits; with 3 free and none filled, the
  // writer has nothing left, so it goes on.
  return m_slots[m_fillAt].state == SlotState::Free &&
         (m_free >= kReadAheadBatch || m_filled == 0);
}

void ReadAhead::ReleaseSlot(const void* /*data*/, size_t /*len*/, void* arg) {
  // The SlotRef, and with it the owner reference, lives until this function returns, so the
  // ReadAhead is still alive for the notify below, even when this reference was its last.
  std::unique_ptr<SlotRef> ref(static_cast<SlotRef*>(arg));
  ReadAhead& self = *ref->owner;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(self.m_mutex);
    ref->slot->state = SlotState::Free;
    ++self.m_free;
    wake = self.m_readerWaiting && self.ReaderMayGo();
  }
  if (wake) self.m_cond.notify_all();
}
