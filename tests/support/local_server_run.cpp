/*
 * Runs the local server's event loop on a test's own thread. Start resets the shared port and
 * state, spawns the loop and polls every millisecond until the state leaves Pending; stop signals
 * the loop and joins it.
 */
#include "support/local_server_run.h"

#include "comm/local_server.h"

namespace support {

uint16_t StartLocalServer(std::thread* thread, std::chrono::milliseconds wait) {
  g_LocalPort = 0;
  OS_ResetLocalServerState();
  *thread = std::thread([] { OS_RunEvent(nullptr); });
  const auto until = std::chrono::steady_clock::now() + wait;
  while (OS_LocalServerState() == LocalServerState::Pending && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A wait that ends while the state is still Pending also gives 0.
  return OS_LocalServerState() == LocalServerState::Running ? g_LocalPort.load() : 0;
}

void StopLocalServer(std::thread* thread) {
  if (!thread->joinable()) return;
  OS_StopLocalServer();
  thread->join();
}

}  // namespace support
