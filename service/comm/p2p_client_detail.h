// The P2P client's inside, shared by its files: the options of the running client, the
// work items its stop waits for, and the peer list's upkeep (p2p_peers.cpp). Not for use
// outside the client.
#pragma once

#include "comm/p2p_attempts.h"
#include "comm/thread_pool.h"

// Declared by comm/p2p_client.h, which includes nothing of the client's inside.
struct P2PClientOptions;

namespace p2p_client_detail {

// The options of the running client, copied once when it starts.
P2PClientOptions& Opt();

// Held by every work item of the client (the scheduler, the heartbeat, the receivers)
// while it runs; the stop waits, bounded, until none is left.
struct ItemGuard {
  ItemGuard() = default;
  ItemGuard(const ItemGuard&) = delete;
  ItemGuard& operator=(const ItemGuard&) = delete;
  ~ItemGuard();
};
// Queues a work item on the service's pool, counted until its ItemGuard ends. 0, or the
// pool's error (the item is not counted then).
int QueueItem(ThreadPoolFn fn, void* arg);

// Lists a peer whose connect succeeded, or closes its socket when the list is full.
void ListPeer(const P2PAttempt& a);
// The peer scheduler, a work item: queues a receiver for every new peer until the stop.
void P2PTrans(void* arg);
// At the stop: takes every peer out of the list, ends its transfers and closes its
// socket, which ends its receiver.
void ClosePeers();

}  // namespace p2p_client_detail
