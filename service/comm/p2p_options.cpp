// The P2P client's options as the service sets them, and as its environment gives them.
#include <climits>
#include <mutex>

#include "comm/p2p_client.h"
#include "platform/env_setting.h"

namespace {

std::mutex g_optionsMutex;
P2PClientOptions g_options;

}  // namespace

void SetP2PClientOptions(const P2PClientOptions& options) {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  g_options = options;
}

P2PClientOptions GetP2PClientOptions() {
  std::lock_guard<std::mutex> lock(g_optionsMutex);
  return g_options;
}

P2PClientOptions P2PClientOptionsFromEnvironment() {
  P2PClientOptions o;
  if (auto v = EnvInteger(kP2PHeartBeatIntervalEnv, 1, INT32_MAX)) {
    o.heartBeatIntervalMs = static_cast<unsigned>(*v);
  }
  return o;
}
