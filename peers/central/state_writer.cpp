/*
 * Writes snapshots of the server's state to a JSON file, normally from a background thread. Submit
 * keeps only the newest unwritten snapshot for the thread, while WriteNow writes on the caller's
 * thread and drops the pending one. Each snapshot gets a sequence number, and Write skips any
 * older than the last one attempted. m_writeMutex serializes Write, so the volumes cache and the
 * counters in Render and Write have one user at a time. Each write goes to a temporary file, is
 * flushed, renamed over the state file, and then the folder is flushed.
 */
#include "central/state_writer.h"

#include <json/json.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace central {

namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  // Keeps non-ASCII text as raw UTF-8 instead of escaping it.
  builder["emitUTF8"] = true;
  return Json::writeString(builder, v);
}

std::string VolumesText(const DiskList& disks) {
  std::string text = "[";
  for (size_t i = 0; i < disks.size(); ++i) {
    const DiskState& d = disks[i];
    Json::Value dv(Json::objectValue);
    dv["drive"] = d.drive;
    dv["freeMiB"] = d.freeMiB;
    dv["systemType"] = d.systemType;
    dv["station"] = d.station;
    // Objects are separated by a newline and indent to line up under their station, e.g.
    // "[{...},\n      {...}]".
    if (i > 0) text += ",\n      ";
    text += Compact(dv);
  }
  return text + "]";
}

}  // namespace

StateWriter::StateWriter(std::string path, std::function<void(const std::string&)> log,
                         StepHook stepHook)
    : m_path(std::move(path)),
      m_log(std::move(log)),
      m_stepHook(std::move(stepHook)),
      m_thread([this] { Loop(); }) {}

StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Loop checks m_next before m_stop, so a submitted snapshot is still written before the join
    // returns.
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void StateWriter::Submit(Snapshot snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next = std::move(snapshot);
    // Replaces any snapshot the thread has not taken yet; only the newest waits.
    m_nextSeq = ++m_seq;
  }
  m_wake.notify_all();
}

bool StateWriter::WriteNow(Snapshot snapshot) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next.reset();  // older than this one
    // Example: the thread has taken snapshot 4 and WriteNow gets 5 and writes first; the thread's
    // Write of 4 then sees 4 < 5 and skips it.
    seq = ++m_seq;
  }
  std::lock_guard<std::mutex> lock(m_writeMutex);
  return Write(snapshot, seq);
}

uint64_t StateWriter::Writes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_writes;
}

void StateWriter::Loop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_wake.wait(lock, [this] { return m_stop || m_next.has_value(); });
    if (!m_next) return;  // stopping with nothing left
    Snapshot snapshot = std::move(*m_next);
    const uint64_t seq = m_nextSeq;
    m_next.reset();
    // m_mutex is released during the write, so Submit never waits on the disk.
    lock.unlock();
    {
      std::lock_guard<std::mutex> write(m_writeMutex);
      Write(snapshot, seq);
    }
    lock.lock();
  }
}

std::string StateWriter::Render(const Snapshot& snapshot) {
  // The volumes text is cached by disk-list identity and rebuilt only when that identity changes;
  // entries no render used are removed at the end.
  for (auto& [key, v] : m_volumes) v.used = false;
  std::string text = "{\n  \"listen\": " + Compact(Json::Value(snapshot.listen)) +
                     ",\n  \"time\": " + std::to_string(snapshot.time) + ",\n  \"stations\": [";
  bool first = true;
  for (const StationState& s : snapshot.stations) {
    Json::Value v = ToJson(s, false);
    std::string station = Compact(v);
    // The station's object without its closing brace, then its disks with the volumes.
    station.pop_back();
    Volumes& volumes = m_volumes[s.disks.Identity()];
    if (volumes.disks.Identity() != s.disks.Identity() || volumes.text.empty()) {
      volumes.disks = s.disks;
      volumes.text = VolumesText(s.disks);
    }
    volumes.used = true;
    text += first ? "\n    " : ",\n    ";
    first = false;
    text += station + ",\"disks\":{\"time\":" + std::to_string(s.disksTime) +
            ",\"volumes\":" + volumes.text + "}}";
  }
  text += "\n  ]\n}\n";
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    it = it->second.used ? std::next(it) : m_volumes.erase(it);
  }
  return text;
}

namespace {

// The folder that holds path ("." for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // "/srv/state.json" gives "/srv", "/state.json" gives "/", and "state.json" gives ".".
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool WriteAll(int fd, const char* data, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

void StateWriter::Step(const char* name) {
  // The attempt count lets a hook tell one write's steps from the next.
  if (m_stepHook) m_stepHook(name, m_attempts);
}

bool StateWriter::Write(const Snapshot& snapshot, uint64_t seq) {
  if (seq < m_written) return true;  // a newer one is on file
  // Set before the attempt, so even a failed write keeps older snapshots from landing afterwards.
  m_written = seq;
  ++m_attempts;
  const std::string text = Render(snapshot);
  const std::string tmp = m_path + ".tmp";
  auto fail = [&](const std::string& what, int fd) {
    // errno is saved before close can change it.
    const int error = errno;
    if (fd >= 0) ::close(fd);
    if (m_log) m_log(what + ": " + std::strerror(error));
    return false;
  };
  // The new text goes to a file of its own and is on the disk before it takes the
  // state file's name; the rename is on the disk once the folder is synced. Killed or
  // cut off at any step, the state file is the previous one or the new one, whole.
  Step("open");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail("cannot write the state file " + tmp, -1);
  const size_t half = text.size() / 2;
  Step("write");
  // Two halves with a step between them let the hook act while the temporary file is only partly
  // written.
  if (!WriteAll(fd, text.data(), half)) return fail("cannot write the state file " + tmp, fd);
  Step("write-rest");
  if (!WriteAll(fd, text.data() + half, text.size() - half))
    return fail("cannot write the state file " + tmp, fd);
  Step("fsync");
  if (::fsync(fd) != 0) return fail("cannot flush the state file " + tmp, fd);
  // close is checked because it can report a write error of its own.
  if (::close(fd) != 0) return fail("cannot write the state file " + tmp, -1);
  Step("rename");
  if (::rename(tmp.c_str(), m_path.c_str()) != 0)
    return fail("cannot replace the state file " + m_path, -1);
  Step("fsync-folder");
  const std::string folder = FolderOf(m_path);
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0 || ::fsync(dir) != 0) return fail("cannot flush the folder " + folder, dir);
  ::close(dir);
  Step("done");
  std::lock_guard<std::mutex> lock(m_mutex);
  // Counts only completed writes; guarded because Writes reads the count from other threads.
  ++m_writes;
  return true;
}

}  // namespace central
