// The P2P client's peers: the list of devices connected over UDT, a receiver per peer
// that hands every UDT message to Dispatch and sends the reply back, and the scheduler
// that starts the receivers.
#include "comm/p2p_client.h"

#include <udt/udt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "comm/core.h"
#include "comm/dispatch.h"
#include "comm/log.h"
#include "comm/p2p_client_detail.h"
#include "comm/wire.h"

std::mutex g_MutexP2PList;
std::list<P2PPeer> g_P2PList;

using namespace p2p_client_detail;

namespace {

std::atomic<UdtPeerLostHook> s_peerLost{nullptr};

// Takes the peer out of the list, ends its transfers and closes its socket. The stop may
// have taken it already; then the stop has done both.
void LosePeer(const P2PPeer& peer) {
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(g_MutexP2PList);
    for (auto it = g_P2PList.begin(); it != g_P2PList.end(); ++it) {
      if (it->addr == peer.addr && it->port == peer.port && it->udtSock == peer.udtSock) {
        g_P2PList.erase(it);
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  if (UdtPeerLostHook hook = s_peerLost.load()) hook(peer.udtSock);
  UDT::close(peer.udtSock);
}

// One receiver per peer: every UDT message is one MsgHead message for Dispatch.
void P2PTransThread(void* arg) {
  ItemGuard guard;
  std::unique_ptr<P2PPeer> job(static_cast<P2PPeer*>(arg));
  const int32_t sock = job->udtSock;
  // Zeroed before every message, so that a handler trusting a head length longer than
  // the message reads zeros, never an older message.
  std::array<char, kUdtMsgMax> buf{};
  while (g_StopFlag.load() == 0) {
    std::memset(buf.data(), 0, buf.size());
    int n = UDT::recvmsg(sock, buf.data(), static_cast<int>(buf.size()));
    if (n == UDT::ERROR) {
      UDT::ERRORINFO& err = UDT::getlasterror();
      const int code = err.getErrorCode();
      TLOG(MOD_COMMLIB, LOG_DEBUG, "======udt recv: errno = %d, errinfo = %s======", code,
           err.getErrorMessage());
      if (code == UDT::ERRORINFO::EASYNCRCV || code == UDT::ERRORINFO::ETIMEOUT) continue;
      LosePeer(*job);
      return;
    }
    if (n < static_cast<int>(MsgHead::kSize)) {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "udt ==== read lens eeror");
      continue;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(buf.data());
    MsgHead head = MsgHead::Decode(bytes);
    if (head.length > kUdtMsgMax) {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "udu datasize more than 2048");
      continue;
    }
    // The body is what both the message and its head hold; 8 bytes or less have none.
    const uint32_t len = std::min<uint32_t>(static_cast<uint32_t>(n), head.length);
    const uint8_t* body = len > MsgHead::kSize ? bytes + MsgHead::kSize : nullptr;
    const uint32_t bodyLen = len > MsgHead::kSize ? len - static_cast<uint32_t>(MsgHead::kSize) : 0;
    uint8_t* reply = nullptr;
    int32_t replyLen = 0;
    Dispatch(&head, body, bodyLen, nullptr, &reply, &replyLen, sock, 1, Origin::Udt);
    if (reply != nullptr && replyLen > 0) {
      if (UDT::sendmsg(sock, reinterpret_cast<const char*>(reply), replyLen, -1, true) ==
          UDT::ERROR) {
        TLOG(MOD_COMMLIB, LOG_DEBUG, "Write return message error");
      }
    }
    FreeReply(reply);
  }
}

}  // namespace

namespace p2p_client_detail {

// Lists a peer whose connect succeeded, or closes its socket when the list is full.
void ListPeer(const P2PAttempt& a) {
  bool listed = false;
  try {
    std::lock_guard<std::mutex> lock(g_MutexP2PList);
    if (g_P2PList.size() < Opt().maxPeers) {
      g_P2PList.push_back(P2PPeer{false, a.addr, a.port, a.udtSock});
      listed = true;
    }
  } catch (const std::bad_alloc&) {
  }
  if (!listed) UDT::close(a.udtSock);
}

// The peer scheduler: a receiver for every new peer. The peers are collected under the
// list's lock and queued outside it, since queueing may wait for a pool worker while an
// ending receiver waits for the lock.
void P2PTrans(void*) {
  ItemGuard guard;
  std::vector<P2PPeer> fresh;
  while (g_StopFlag.load() == 0) {
    fresh.clear();
    {
      std::lock_guard<std::mutex> lock(g_MutexP2PList);
      for (const P2PPeer& p : g_P2PList) {
        if (!p.started) fresh.push_back(p);
      }
    }
    for (const P2PPeer& p : fresh) {
      TLOG(MOD_COMMLIB, LOG_DEBUG, "add udt in thread");
      auto* job = new (std::nothrow) P2PPeer(p);
      const bool queued = job != nullptr && QueueItem(P2PTransThread, job) == 0;
      bool drop = false;
      {
        std::lock_guard<std::mutex> lock(g_MutexP2PList);
        for (auto it = g_P2PList.begin(); it != g_P2PList.end(); ++it) {
          if (it->addr == p.addr && it->port == p.port && it->udtSock == p.udtSock) {
            if (queued) {
              it->started = true;
            } else {
              g_P2PList.erase(it);
              drop = true;
            }
            break;
          }
        }
      }
      if (!queued) {
        delete job;
        if (drop) UDT::close(p.udtSock);
      }
    }
    SleepUnlessStopped(Opt().schedulerIntervalMs);
  }
}

void ClosePeers() {
  std::list<P2PPeer> peers;
  {
    std::lock_guard<std::mutex> lock(g_MutexP2PList);
    peers.swap(g_P2PList);
  }
  for (const P2PPeer& p : peers) {
    if (UdtPeerLostHook hook = s_peerLost.load()) hook(p.udtSock);
    UDT::close(p.udtSock);
  }
}

}  // namespace p2p_client_detail

void OS_SetUdtPeerLostHook(UdtPeerLostHook hook) { s_peerLost.store(hook); }

size_t P2PPeerCount() {
  std::lock_guard<std::mutex> lock(g_MutexP2PList);
  return g_P2PList.size();
}
