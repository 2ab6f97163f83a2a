#include "central/state_writer.h"

#include <json/json.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace central {

namespace {

std::string Compact(const Json::Value& v) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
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
    if (i > 0) text += ",\n      ";
    text += Compact(dv);
  }
  return text + "]";
}

}  // namespace

StateWriter::StateWriter(std::string path, std::function<void(const std::string&)> log)
    : m_path(std::move(path)), m_log(std::move(log)), m_thread([this] { Loop(); }) {}

StateWriter::~StateWriter() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
  }
  m_wake.notify_all();
  m_thread.join();
}

void StateWriter::Submit(Snapshot snapshot) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next = std::move(snapshot);
    m_nextSeq = ++m_seq;
  }
  m_wake.notify_all();
}

bool StateWriter::WriteNow(Snapshot snapshot) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next.reset();  // older than this one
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
    lock.unlock();
    {
      std::lock_guard<std::mutex> write(m_writeMutex);
      Write(snapshot, seq);
    }
    lock.lock();
  }
}

std::string StateWriter::Render(const Snapshot& snapshot) {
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

bool StateWriter::Write(const Snapshot& snapshot, uint64_t seq) {
  if (seq < m_written) return true;  // a newer one is on file
  m_written = seq;
  const std::string text = Render(snapshot);
  const std::string tmp = m_path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) {
      if (m_log) m_log("cannot write the state file " + tmp);
      return false;
    }
  }
  if (std::rename(tmp.c_str(), m_path.c_str()) != 0) {
    if (m_log) m_log("cannot replace the state file " + m_path + ": " + std::strerror(errno));
    return false;
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  ++m_writes;
  return true;
}

}  // namespace central
