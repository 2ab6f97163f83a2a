/*
 * Relays downloads from a PC to a device, and queues uploads from devices until the PC polls for
 * them. It is driven entirely by the server's frame handlers, the relay router's device hook and
 * the close hook, all registered at construction. A download frame names a device and carries one
 * whole message; that message goes to the device through the relay router under a backlog limit,
 * and the frame is answered sent, full or no device. Upload messages collect in one
 * first-in-first-out queue per station under m_mutex, and each poll takes one message; a queue
 * over maxUploadQueue pauses the devices feeding it until it falls to half, and messages older
 * than uploadTtlMs are dropped on push, on poll and by a timer sweep. When a device closes, its
 * uploads without an end message leave the queue, and every answer can be held back by
 * answerDelayMs.
 */
#include "central/transfer_router.h"

#include <algorithm>
#include <optional>

#include "central/central_server.h"
#include "central/records.h"
#include "central/relay_protocol.h"
#include "central/relay_router.h"
#include "contract/opcodes.h"
#include "contract/reader.h"
#include "contract/wire.h"

namespace central {

// Routes download and upload-poll frames here, claims device messages through the relay router's
// hook and hears of every closed connection, so nothing else needs calling once the router is
// built.
TransferRouter::TransferRouter(CentralServer& server, RelayRouter& relay, TransferOptions options)
    : m_server(server), m_relay(relay), m_options(options) {
  server.SetHandler(SV_INTER_LINE_DOWN_LOAD, [this](Connection& c, const Frame& f) {
    OnDownLoad(c, f);
  });
  server.SetHandler(SV_INTER_LINE_UP_LOAD, [this](Connection& c, const Frame& f) {
    OnUpLoadPoll(c, f);
  });
  relay.SetDeviceMessageHook([this](Connection& device, const std::string& station,
                                    const std::string&, const uint8_t* msg, size_t len) {
    return OnDeviceMessage(device, station, msg, len);
  });
  server.AddCloseHook([this](Connection& c) { OnClose(c); });
}

size_t TransferRouter::QueuedUploads(const std::string& station) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_queues.find(station);
  return it == m_queues.end() ? 0 : it->second.messages.size();
}

size_t TransferRouter::QueuedUploadBytes(const std::string& station) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_queues.find(station);
  return it == m_queues.end() ? 0 : it->second.bytes;
}

TransferRouter::Counts TransferRouter::Totals() const {
  // The four counters are loaded one after another, not as one snapshot.
  return Counts{m_packages.load(), m_full.load(), m_polls.load(), m_fetched.load()};
}

void TransferRouter::Answer(Connection& c, uint16_t command, uint16_t result,
                            std::vector<uint8_t> payload) {
  // With a delay, only the connection id is kept and looked up when the timer fires; a connection
  // closed in between is not found, and its answer is dropped.
  if (m_options.answerDelayMs <= 0) {
    c.Reply(command, result, payload.data(), payload.size());
    return;
  }
  uint64_t id = c.Id();
  m_server.RunLater(m_options.answerDelayMs, [this, id, command, result, p = std::move(payload)] {
    if (Connection* conn = m_server.FindConnection(id)) {
      conn->Reply(command, result, p.data(), p.size());
    }
  });
}

// ---- Downloads

void TransferRouter::OnDownLoad(Connection& c, const Frame& f) {
  const std::string& station = f.head.stationId;
  // A station the relay router refuses for this connection gets RESULT_NOT_LOGGED_ON before the
  // body is looked at.
  if (const char* why = m_relay.StationRefusal(c, station)) {
    m_server.Log("%s SV_INTER_LINE_DOWN_LOAD station=%s refused: %s", c.Peer().c_str(),
                 CleanText(station).c_str(), why);
    return Answer(c, SV_INTER_LINE_DOWN_LOAD, RESULT_NOT_LOGGED_ON);
  }
  // The device's id, then one whole message.
  const std::optional<MsgHead> head =
      f.bodyLen < kRelayIdSize ? std::nullopt
                               : wire::ByteReader(f.body + kRelayIdSize, f.bodyLen - kRelayIdSize).Head();
  // The body must be the device id field followed by exactly one message: a head length one byte
  // more or less than the rest is refused.
  if (!head || head->length != f.bodyLen - kRelayIdSize) {
    m_server.Log("%s SV_INTER_LINE_DOWN_LOAD station=%s refused: %zu bytes do not hold one whole"
                 " message",
                 c.Peer().c_str(), CleanText(station).c_str(), f.bodyLen);
    return Answer(c, SV_INTER_LINE_DOWN_LOAD, RESULT_BAD_REQUEST);
  }
  std::string target = wire::GetText(f.body, kRelayIdSize);
  const uint8_t* msg = f.body + kRelayIdSize;
  size_t len = f.bodyLen - kRelayIdSize;
  // The relay router gets the device's backlog limit; on Full the message stays with the PC, which
  // must send the same frame again later.
  switch (m_relay.SendToDevice(station, target, msg, len, m_options.maxDownloadBacklog, false)) {
    case RelayRouter::SendResult::Sent:
      ++m_packages;
      if (head->opcode == OP_DOWN_LOAD_OVER) {
        // msg[8] is the end message's status byte, the first after the head; anything but '0' or
        // '1', or no such byte, logs as '?'.
        m_server.Log("%s download station=%s seq=%u to device %s ended '%c'", c.Peer().c_str(),
                     CleanText(station).c_str(), head->seq, CleanText(target).c_str(),
                     len > MsgHead::kSize && (msg[8] == '0' || msg[8] == '1') ? msg[8] : '?');
      }
      return Answer(c, SV_INTER_LINE_DOWN_LOAD, RESULT_OK);
    case RelayRouter::SendResult::Full:
      ++m_full;
      return Answer(c, SV_INTER_LINE_DOWN_LOAD, RESULT_CASH_FULL);
    case RelayRouter::SendResult::NoDevice:
      break;
  }
  // Only NoDevice reaches here, since the other results return above.
  m_server.Log("%s download station=%s seq=%u dropped: device %s is not connected",
               c.Peer().c_str(), CleanText(station).c_str(), head->seq,
               CleanText(target).c_str());
  Answer(c, SV_INTER_LINE_DOWN_LOAD, RESULT_NO_DEVICE);
}

// ---- Uploads

bool TransferRouter::OnDeviceMessage(Connection& device, const std::string& station,
                                     const uint8_t* msg, size_t len) {
  const std::optional<MsgHead> head = wire::ByteReader(msg, len).Head();
  // Only upload data and upload end messages are queued; returning false leaves any other message
  // to the relay router.
  if (!head || (head->opcode != OP_UP_LOAD_FILE && head->opcode != OP_OVER_UP_LOAD_FILE))
    return false;
  std::lock_guard<std::mutex> lock(m_mutex);
  Queue& q = m_queues[station];
  int64_t now = m_server.Now();
  // Expired messages leave first so they do not count toward the limit.
  ExpireLocked(q, now);
  q.messages.push_back(Queued{std::vector<uint8_t>(msg, msg + len), device.Id(), now});
  q.bytes += len;
  // Remembers which station's queue this device feeds, for OnClose.
  m_deviceQueue[device.Id()] = station;
  // insert().second is true only the first time, so a device over the limit is paused once; with a
  // 64 KiB limit it then stays paused until polls bring the queue to 32 KiB or less.
  if (q.bytes > m_options.maxUploadQueue && q.paused.insert(device.Id()).second) {
    device.PauseReading();
  }
  // At most one sweep is pending; Sweep clears the flag and rearms while queues remain.
  if (!m_sweepArmed) {
    m_sweepArmed = true;
    m_server.RunLater(m_options.uploadTtlMs, [this] { Sweep(); });
  }
  return true;
}

void TransferRouter::OnUpLoadPoll(Connection& c, const Frame& f) {
  const std::string& station = f.head.stationId;
  if (const char* why = m_relay.StationRefusal(c, station)) {
    m_server.Log("%s SV_INTER_LINE_UP_LOAD station=%s refused: %s", c.Peer().c_str(),
                 CleanText(station).c_str(), why);
    return Answer(c, SV_INTER_LINE_UP_LOAD, RESULT_NOT_LOGGED_ON);
  }
  // A poll carries no body; any other frame is refused and not counted as a poll.
  if (f.bodyLen != 0) return Answer(c, SV_INTER_LINE_UP_LOAD, RESULT_BAD_REQUEST);
  ++m_polls;
  std::vector<uint8_t> msg;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_queues.find(station);
    if (it != m_queues.end()) {
      Queue& q = it->second;
      ExpireLocked(q, m_server.Now());
      if (!q.messages.empty()) {
        // Oldest message first. A queued message holds at least a head, so an empty msg below
        // means nothing was taken.
        msg = std::move(q.messages.front().msg);
        q.messages.pop_front();
        q.bytes -= msg.size();
      }
      ResumeLocked(q);
      // A queue is kept while a device is paused on it, so that device's id stays known for
      // resuming.
      if (q.messages.empty() && q.paused.empty()) m_queues.erase(it);
    }
  }
  if (msg.empty()) return Answer(c, SV_INTER_LINE_UP_LOAD, RESULT_NOTHING_WAITING);
  ++m_fetched;
  Answer(c, SV_INTER_LINE_UP_LOAD, RESULT_OK, std::move(msg));
}

void TransferRouter::ExpireLocked(Queue& q, int64_t now) {
  size_t dropped = 0;
  // Messages were pushed in arrival order with their time, so only the front needs checking; the
  // caller holds m_mutex.
  while (!q.messages.empty() && now - q.messages.front().at > m_options.uploadTtlMs) {
    q.bytes -= q.messages.front().msg.size();
    q.messages.pop_front();
    ++dropped;
  }
  if (dropped > 0) {
    m_server.Log("%zu upload messages dropped: not fetched within %d ms", dropped,
                 m_options.uploadTtlMs);
  }
}

void TransferRouter::ResumeLocked(Queue& q) {
  // Resumes only at half the limit or below, so a device is not paused and resumed on every
  // message near the limit; ids of closed connections are skipped when FindConnection finds
  // nothing.
  if (q.paused.empty() || q.bytes > m_options.maxUploadQueue / 2) return;
  for (uint64_t id : q.paused) {
    if (Connection* d = m_server.FindConnection(id)) d->ResumeReading();
  }
  q.paused.clear();
}

// Runs on the server's timer so messages expire and paused devices resume even when no new message
// or poll comes.
void TransferRouter::Sweep() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sweepArmed = false;
  int64_t now = m_server.Now();
  for (auto it = m_queues.begin(); it != m_queues.end();) {
    ExpireLocked(it->second, now);
    ResumeLocked(it->second);
    if (it->second.messages.empty() && it->second.paused.empty()) {
      it = m_queues.erase(it);
    } else {
      ++it;
    }
  }
  if (!m_queues.empty()) {
    m_sweepArmed = true;
    m_server.RunLater(m_options.uploadTtlMs, [this] { Sweep(); });
  }
}

void TransferRouter::OnClose(Connection& c) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto known = m_deviceQueue.find(c.Id());
  if (known == m_deviceQueue.end()) return;
  auto it = m_queues.find(known->second);
  m_deviceQueue.erase(known);
  if (it == m_queues.end()) return;
  Queue& q = it->second;
  q.paused.erase(c.Id());
  // An upload whose device went away before its end message is cut off here: the PC
  // keeps what it fetched, and the device's next announcement resumes from there. The
  // rest would otherwise arrive after that announcement and land at the wrong place.
  std::set<uint32_t> ended;
  size_t dropped = 0;
  // Walks from the newest message back: an end message marks its seq ended, so only messages
  // queued before that end are kept. For example, a1 and its end a2 of seq 1 stay, and b1 of seq 2
  // with no end is dropped; a seq 1 message sent after its end would go too.
  for (auto m = q.messages.end(); m != q.messages.begin();) {
    --m;
    if (m->device != c.Id()) continue;
    const MsgHead head = MsgHead::Decode(m->msg.data());  // queued whole: a head at least
    const uint32_t seq = head.seq;
    if (head.opcode == OP_OVER_UP_LOAD_FILE) {
      ended.insert(seq);
    } else if (ended.count(seq) == 0) {
      q.bytes -= m->msg.size();
      // erase returns the following element, and the loop's -- then moves to the one before the
      // erased message.
      m = q.messages.erase(m);
      ++dropped;
    }
  }
  if (dropped > 0) {
    m_server.Log("%s device left with %zu upload messages unfinished; dropped", c.Peer().c_str(),
                 dropped);
  }
  ResumeLocked(q);
  if (q.messages.empty() && q.paused.empty()) m_queues.erase(it);
}

}  // namespace central
