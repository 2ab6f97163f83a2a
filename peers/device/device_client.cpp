/*
 * Speaks the device side of the service's message protocol over a Transport: each request goes out
 * as a MsgHead plus body through Send, and each reply is read with Recv or RecvExact. Every
 * failure goes through Fail, which records its kind, text and code and returns false, so a false
 * result has a reason to read. Download chains RequestDownload for the size, package count and
 * digest, then ReceiveDownload for the allow message and the numbered packages fed to a sink. The
 * data passes through a 1 MiB LocalWriter and is then checked by length and MD5 digest.
 */
#include "device/device_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/md5.h"
#include "platform/full_io.h"
#include "contract/opcodes.h"

namespace device {

namespace {

constexpr size_t kRequestRecordSize = 356;  // one unused byte, the path, its zero
// Bytes before a listing's text: the message head, then fields whose first holds the entry count.
constexpr size_t kListingHead = 20;
// A listing reply of exactly this length with an all-zero body is the service's refusal.
constexpr size_t kListingErrorSize = 368;
// Data bytes per full package, so an offset of 3000 starts at package 4.
constexpr uint32_t kPackageData = 1000;
// A listing longer than its 16-bit length field says arrives in further 64 KiB steps;
// this many at most.
constexpr int kMaxListingWraps = 1024;

std::string RequestRecord(const std::string& path) {
  // The path goes at byte 1; callers keep it under 355 bytes so that at least the final byte stays
  // zero.
  std::string rec(kRequestRecordSize, '\0');
  rec.replace(1, path.size(), path);
  return rec;
}

// CR LF pairs in text.
size_t CountLineEnds(const std::string& text) {
  size_t n = 0;
  // Searching on after each pair counts "\r\n\r\n" as two.
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
    ++n;
  }
  return n;
}

// A listing text is whole when it holds count lines and the final CR LF.
bool ListingComplete(const std::string& text, uint32_t count) {
  if (text.empty()) return count == 0;  // the service could not convert its text
  // Count lines each end in CR LF and one more pair closes the text: count 2 needs 3 pairs, as in
  // "a\r\nb\r\n\r\n".
  return text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0 &&
         CountLineEnds(text) == static_cast<size_t>(count) + 1;
}

// Writes file data in large pieces.
class LocalWriter {
 public:
  // Buffers up to 1 MiB before each write; Add returns false only when a write fails, and Flush
  // must still be called at the end.
  explicit LocalWriter(int fd) : m_fd(fd) { m_buf.reserve(kFlushAt); }
  bool Add(const uint8_t* p, size_t n) {
    m_buf.append(reinterpret_cast<const char*>(p), n);
    return m_buf.size() < kFlushAt || Flush();
  }
  bool Flush() {
    if (platform::WriteFull(m_fd, m_buf.data(), m_buf.size()) < 0) return false;
    m_buf.clear();
    return true;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  int m_fd;
  std::string m_buf;
};

}  // namespace

DeviceClient::DeviceClient(std::unique_ptr<Transport> transport)
    : m_transport(std::move(transport)) {}

// Always false, so callers can write return Fail(...).
bool DeviceClient::Fail(Failure f, std::string text, int code) {
  m_failure = f;
  m_error = std::move(text);
  m_code = code;
  return false;
}

bool DeviceClient::RecvExact(void* out, size_t len) {
  switch (m_transport->RecvAll(out, len, m_timeoutMs)) {
    case IoResult::Ok:
      return true;
    case IoResult::TimedOut:
      return Fail(Failure::Transport, "no answer from the service within " +
                                          std::to_string(m_timeoutMs) + " ms");
    case IoResult::Closed:
      return Fail(Failure::Transport, "the service closed the connection");
    case IoResult::Error:
      break;
  }
  // Error falls through to here and reports errno from the failed receive.
  return Fail(Failure::Transport, std::string("receive failed: ") + std::strerror(errno));
}

bool DeviceClient::Send(uint16_t opcode, uint32_t seq, const std::string& body) {
  // The length field is 16 bits and counts the head, so the body can be at most 0xFFFF minus the
  // head size.
  if (body.size() > 0xFFFF - MsgHead::kSize) return Fail(Failure::Local, "message too long");
  std::string frame(MsgHead::kSize, '\0');
  MsgHead{static_cast<uint16_t>(MsgHead::kSize + body.size()), opcode, seq}.Encode(
      reinterpret_cast<uint8_t*>(frame.data()));
  frame += body;
  if (!m_transport->SendAll(frame.data(), frame.size())) {
    return Fail(Failure::Transport, "the connection to the service is gone");
  }
  return true;
}

bool DeviceClient::Recv(Message& out) {
  uint8_t raw[MsgHead::kSize];
  if (!RecvExact(raw, sizeof raw)) return false;
  out.head = MsgHead::Decode(raw);
  // A head length at or below the head size means no body, not an error.
  out.body.assign(out.head.length > MsgHead::kSize ? out.head.length - MsgHead::kSize : 0, '\0');
  return out.body.empty() || RecvExact(out.body.data(), out.body.size());
}

bool DeviceClient::GetShares(std::vector<std::string>& out) {
  out.clear();
  if (!Send(OP_GET_SHARE_INFO, 1, "")) return false;
  Message m;
  if (!Recv(m)) return false;
  // The count is a 16-bit field at body start; the text follows the listing head.
  if (m.head.opcode != OP_GET_SHARE_INFO || m.body.size() < kListingHead - MsgHead::kSize) {
    return Fail(Failure::Protocol, "unexpected answer to the share list request");
  }
  std::string text = m.body.substr(kListingHead - MsgHead::kSize);
  // Splits on CR LF; a last piece without one is still a folder, and a text ending in CR LF gives
  // no empty entry.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  uint16_t count = wire::GetU16(reinterpret_cast<const uint8_t*>(m.body.data()));
  // An empty text is accepted whatever the count says.
  if (count != out.size() && !text.empty()) {
    return Fail(Failure::Protocol, "share list count " + std::to_string(count) + " but " +
                                       std::to_string(out.size()) + " folders");
  }
  return true;
}

bool DeviceClient::ListFolder(const std::string& path, std::vector<FolderEntry>& out) {
  out.clear();
  if (path.size() >= kRequestRecordSize - 1) return Fail(Failure::Local, "path too long");
  if (!Send(OP_GET_ALL_SUB_FILE, 2, RequestRecord(path))) return false;
  uint8_t raw[MsgHead::kSize];
  if (!RecvExact(raw, sizeof raw)) return false;
  MsgHead head = MsgHead::Decode(raw);
  if (head.opcode != OP_GET_ALL_SUB_FILE) {
    return Fail(Failure::Protocol, "unexpected answer to the listing request");
  }
  // The length field holds the reply's length modulo 65,536.
  size_t total = head.length < kListingHead ? head.length + 0x10000u : head.length;
  std::string body(total - MsgHead::kSize, '\0');
  if (!RecvExact(body.data(), body.size())) return false;
  // Checked before the count is read, since a refusal holds no listing.
  if (total == kListingErrorSize && body.find_first_not_of('\0') == std::string::npos) {
    return Fail(Failure::Refused, "the service refused to list " + path);
  }
  uint32_t count = wire::GetU32(reinterpret_cast<const uint8_t*>(body.data()));
  std::string text = body.substr(kListingHead - MsgHead::kSize);
  // A text still short after the length has wrapped more than once arrives in further 64 KiB
  // pieces until it holds count lines and the final CR LF.
  for (int wraps = 0; !ListingComplete(text, count); ++wraps) {
    if (wraps == kMaxListingWraps) return Fail(Failure::Protocol, "listing text never ends");
    std::string more(0x10000, '\0');
    if (!RecvExact(more.data(), more.size())) return false;
    text += more;
  }
  size_t at = 0;
  // ListingComplete found count+1 CR LF pairs, so each of the count lines has its end.
  for (uint32_t i = 0; i < count; ++i) {
    size_t end = text.find("\r\n", at);
    std::string line = text.substr(at, end - at);
    at = end + 2;
    // A line is time, kind, size and name separated by tabs; the name may hold further tabs.
    size_t t1 = line.find('\t');
    size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    size_t t3 = t2 == std::string::npos ? t2 : line.find('\t', t2 + 1);
    if (t3 == std::string::npos) return Fail(Failure::Protocol, "bad listing line: " + line);
    FolderEntry e;
    e.time = line.substr(0, t1);
    e.kind = std::atoi(line.c_str() + t1 + 1);
    e.size = std::strtoull(line.c_str() + t2 + 1, nullptr, 10);
    e.name = line.substr(t3 + 1);
    out.push_back(std::move(e));
  }
  return true;
}

bool DeviceClient::RequestDownload(uint32_t seq, const std::string& path, DownloadInfo& info) {
  if (path.size() >= kRequestRecordSize - 1) return Fail(Failure::Local, "path too long");
  if (!Send(OP_REQ_DOWN_LOAD_FILE, seq, RequestRecord(path))) return false;
  Message m;
  if (!Recv(m)) return false;
  const auto* b = reinterpret_cast<const uint8_t*>(m.body.data());
  // A refusal carries its code in the first two bytes, and the failure keeps it.
  if (m.head.opcode == OP_DOWN_LOAD_ERROR && m.body.size() >= 2) {
    int code = wire::GetU16(b);
    return Fail(Failure::Refused, "the service refused the download of " + path + " (code " +
                                      std::to_string(code) + ")",
                code);
  }
  // Only an info message for this seq with its 56-byte body is accepted: size, package count, then
  // the digest at byte 8.
  if (m.head.opcode != OP_DOWN_LOAD_INFO || m.head.seq != seq || m.body.size() != 56) {
    return Fail(Failure::Protocol, "unexpected answer to the download request");
  }
  info.size = wire::GetU32(b);
  info.packages = wire::GetU32(b + 4);
  std::memcpy(info.digest, b + 8, sizeof info.digest);
  return true;
}

DownloadEnd DeviceClient::ReceiveDownload(uint32_t seq, uint32_t offset,
                                          const std::function<bool(const uint8_t*, size_t)>& sink) {
  std::string start(4, '\0');
  wire::PutU32(reinterpret_cast<uint8_t*>(start.data()), offset);
  if (!Send(OP_ALLOW_DOWN_LOAD_FILE, seq, start)) return DownloadEnd::Broken;
  // Packages are numbered from 1 per 1000 data bytes, so offset 3000 expects package 4 first.
  uint32_t expected = offset / kPackageData + 1;
  Message m;
  for (;;) {
    if (!Recv(m)) return DownloadEnd::Broken;
    const auto* b = reinterpret_cast<const uint8_t*>(m.body.data());
    // An end message of this seq closes the download: status '0' means complete, and any other
    // status is a failure the service reported.
    if (m.head.opcode == OP_DOWN_LOAD_OVER && m.head.seq == seq && !m.body.empty()) {
      if (m.body[0] == '0') return DownloadEnd::Complete;
      Fail(Failure::Refused, "the service ended the download with a failure");
      return DownloadEnd::Failed;
    }
    // Anything else must be a data message of this seq with a 12-byte package head and at most one
    // package of data.
    if (m.head.opcode != OP_DOWN_LOAD_DATA || m.head.seq != seq || m.body.size() < 12 ||
        m.body.size() > 12 + kPackageData) {
      Fail(Failure::Protocol, "unexpected message " + std::to_string(m.head.opcode) +
                                  " during the download");
      return DownloadEnd::Broken;
    }
    uint32_t number = wire::GetU32(b);
    if (number != expected) {
      Fail(Failure::Protocol, "package " + std::to_string(number) + " where " +
                                  std::to_string(expected) + " was due");
      return DownloadEnd::Broken;
    }
    ++expected;
    // A sink returning false stops the reading with the rest of the download still on its way; the
    // caller decides how to end it.
    if (!sink(b + 12, m.body.size() - 12)) return DownloadEnd::Stopped;
  }
}

bool DeviceClient::RefuseDownload(uint32_t seq) { return Send(OP_REFUSE_DOWN_LOAD_FILE, seq, ""); }

bool DeviceClient::StopDownload(uint32_t seq, char* status) {
  if (!Send(OP_STOP_DOWN_LOAD, seq, "")) return false;
  Message m;
  // Packages of the download that were under way before the stop come first.
  do {
    if (!Recv(m)) return false;
  } while ((m.head.opcode == OP_DOWN_LOAD_DATA || m.head.opcode == OP_DOWN_LOAD_OVER) &&
           m.head.seq == seq);
  // The stop answer is the head plus one status byte, handed to status when one is given.
  if (m.head.opcode != OP_STOP_DOWN_LOAD || m.head.length != 9 || m.body.empty()) {
    return Fail(Failure::Protocol, "unexpected answer to the stop request");
  }
  if (status != nullptr) *status = m.body[0];
  return true;
}

bool DeviceClient::Download(uint32_t seq, const std::string& remote, const std::string& local,
                            const DownloadOptions& options, DownloadResult& result) {
  result = DownloadResult{};
  if (!RequestDownload(seq, remote, result.info)) return false;
  const uint32_t size = result.info.size;

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  // Resume keeps the local file's bytes and continues after them; the other modes start with an
  // empty file.
  if (options.mode != DownloadOptions::Mode::Resume) flags |= O_TRUNC;
  int fd = ::open(local.c_str(), flags, 0644);
  if (fd < 0) {
    RefuseDownload(seq);
    return Fail(Failure::Local, "cannot open " + local + ": " + std::strerror(errno));
  }
  uint32_t offset = 0;
  if (options.mode == DownloadOptions::Mode::Offset) offset = options.offset;
  if (options.mode == DownloadOptions::Mode::Resume) {
    struct stat st {};
    ::fstat(fd, &st);
    // A local file larger than the remote one cannot be a prefix of it, so the download is refused
    // with the service.
    if (st.st_size > static_cast<off_t>(size)) {
      ::close(fd);
      RefuseDownload(seq);
      return Fail(Failure::Local, local + " holds " + std::to_string(st.st_size) +
                                      " bytes, more than the " + std::to_string(size) +
                                      " of " + remote);
    }
    offset = static_cast<uint32_t>(st.st_size);
    ::lseek(fd, 0, SEEK_END);
  }
  result.offset = offset;
  // The bytes due from the offset to the end, or none when the offset is at or past the size.
  const uint64_t expected = offset < size ? size - offset : 0;

  LocalWriter writer(fd);
  bool writeFailed = false;
  uint64_t nextReport = 0;
  result.end = ReceiveDownload(seq, offset, [&](const uint8_t* p, size_t n) {
    if (!writer.Add(p, n)) {
      writeFailed = true;
      return false;
    }
    result.received += n;
    // Progress is reported at most once per MiB received, plus once after the download ends.
    if (options.progress && result.received >= nextReport) {
      options.progress(result.received, expected);
      nextReport = result.received + (1u << 20);
    }
    // stopAfter 0 means no limit; stopAfter 1000 stops after the first full package.
    return options.stopAfter == 0 || result.received < options.stopAfter;
  });
  // Flushed and closed whatever the end, so data already received is on disk before the checks.
  bool flushed = writer.Flush();
  ::close(fd);
  if (options.progress) options.progress(result.received, expected);

  if (writeFailed || !flushed) {
    // After a failed write the connection is closed, since packages of this download may still be
    // arriving.
    Close();
    return Fail(Failure::Local, "cannot write " + local + ": " + std::strerror(errno));
  }
  switch (result.end) {
    case DownloadEnd::Complete:
      break;
    case DownloadEnd::Stopped:
      // Through the relay the PC sends on by itself until it hears the stop request; the
      // connection stays usable. On the LAN a download stops when its connection ends.
      if (m_transport->Relayed()) return StopDownload(seq, nullptr);
      Close();
      return true;
    case DownloadEnd::Failed:
    case DownloadEnd::Broken:
      return false;
  }
  // A complete download must have delivered exactly the bytes due.
  if (result.received != expected) {
    return Fail(Failure::Protocol, "received " + std::to_string(result.received) +
                                       " bytes where " + std::to_string(expected) +
                                       " were due");
  }
  // The digest covers the whole remote file, so it is compared only when the local file should
  // hold all of it: every mode except Offset with a non-zero offset. Resume is included because
  // its earlier bytes are hashed too.
  if (options.mode != DownloadOptions::Mode::Offset || offset == 0) {
    uint8_t digest[16];
    if (!LocalFileDigest(local, digest)) return Fail(Failure::Local, "cannot read " + local);
    result.digestChecked = true;
    if (std::memcmp(digest, result.info.digest, sizeof digest) != 0) {
      return Fail(Failure::Protocol, "the digest of " + local + " differs from the service's");
    }
  }
  return true;
}

bool LocalFileDigest(const std::string& path, uint8_t out[16]) {
  // Fails when the file cannot be read; otherwise GetFileDigest hashes it with MD5.
  if (::access(path.c_str(), R_OK) != 0) return false;
  Md5Context ctx = GetFileDigest(path);
  std::memcpy(out, ctx.digest, 16);
  return true;
}

}  // namespace device
