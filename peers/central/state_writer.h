// Writes the central server's state file on a thread of its own, so that the loop never
// waits for it: the loop hands over a snapshot of the stations (cheap: their volumes are
// shared, not copied), and the writer writes the newest snapshot it holds, skipping any
// that a newer one replaced meanwhile. The volumes' JSON text is kept from one write to
// the next while a station's disk report stays the same, so a rewrite costs little more
// than the file's bytes. The file is replaced whole: written under another name, flushed
// to the disk, renamed into place, and its folder flushed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "central/station_registry.h"

namespace central {

class StateWriter {
 public:
  struct Snapshot {
    std::string listen;
    int64_t time = 0;
    std::vector<StationState> stations;
  };

  // Called before each step of a write with the step's name ("open", "write",
  // "write-rest", "fsync", "rename", "fsync-folder", "done") and the number of the write
  // (1 for the first); for tests that stop a write between its steps.
  using StepHook = std::function<void(const char* step, uint64_t write)>;

  // log receives a line for each failed write.
  StateWriter(std::string path, std::function<void(const std::string&)> log,
              StepHook stepHook = {});
  ~StateWriter();  // writes what is still waiting
  StateWriter(const StateWriter&) = delete;
  StateWriter& operator=(const StateWriter&) = delete;

  // Hands a snapshot over; one still waiting is replaced. Any thread.
  void Submit(Snapshot snapshot);
  // Writes the snapshot now on the calling thread, after what the writer is doing; false
  // when the write failed.
  bool WriteNow(Snapshot snapshot);
  // Snapshots written so far.
  uint64_t Writes() const;

  // The file's text for a snapshot (JSON: listen, time and the stations).
  std::string Render(const Snapshot& snapshot);

 private:
  void Loop();
  // Under m_writeMutex; a snapshot older than the one last written is skipped.
  bool Write(const Snapshot& snapshot, uint64_t seq);
  void Step(const char* name);  // under m_writeMutex

  const std::string m_path;
  const std::function<void(const std::string&)> m_log;
  const StepHook m_stepHook;
  mutable std::mutex m_mutex;  // guards m_next, m_stop, m_writes
  std::condition_variable m_wake;
  std::optional<Snapshot> m_next;
  uint64_t m_nextSeq = 0;  // of m_next
  uint64_t m_seq = 0;      // snapshots handed over
  bool m_stop = false;
  uint64_t m_writes = 0;
  std::mutex m_writeMutex;  // one write at a time; guards m_volumes, m_written
  uint64_t m_written = 0;   // the newest snapshot written
  uint64_t m_attempts = 0;  // writes begun
  // The volumes' text by the report it was made of; the report is kept so that its
  // address is not reused while the text is.
  struct Volumes {
    DiskList disks;
    std::string text;
    bool used = false;
  };
  std::map<const void*, Volumes> m_volumes;
  std::thread m_thread;
};

}  // namespace central
