// Peer addresses of the local server's connections: their origin and their text for
// log lines.
#pragma once

#include <string>

#include <sys/socket.h>

#include "comm/dispatch.h"

// "a.b.c.d:port" or "[v6]:port"; "?" for anything else.
std::string PeerAddressText(const sockaddr* peer, socklen_t len);

// Origin of a peer address: Loopback for 127.0.0.0/8, Lan for everything else.
Origin OS_ClassifyPeer(const sockaddr* peer, socklen_t len);
