// The service's local server on a thread of its own, as the tests run it.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace support {

// Starts the local server's event loop on *thread from a fresh state and waits (up to
// wait) until it listens. Returns its port, or 0 when it failed or did not come up.
uint16_t StartLocalServer(std::thread* thread, std::chrono::milliseconds wait = std::chrono::seconds(5));

// Stops the event loop started on *thread and joins it; nothing when it is not running.
void StopLocalServer(std::thread* thread);

}  // namespace support
