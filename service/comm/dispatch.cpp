/*
 * Keeps one process-wide map from opcode to handler. Lookup reads it under a shared lock for each
 * dispatch, while registration and clearing write it under an exclusive lock. Dispatch drops tray
 * opcodes from non-loopback origins before the lookup, then calls the handler with no lock held
 * and turns any exception into an error code.
 */
#include "comm/dispatch.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "comm/errors.h"
#include "comm/log.h"
#include "contract/opcodes.h"

namespace {

// Registration runs on the start-up thread while transports already dispatch.
std::shared_mutex& RegistryLock() {
  // Function-local statics are built on their first call, thread-safely, so no caller can reach
  // them before construction.
  static std::shared_mutex m;
  return m;
}

std::map<uint16_t, RegFun>& Registry() {
  static std::map<uint16_t, RegFun> m;
  return m;
}

RegFun Lookup(uint16_t opcode) {
  std::shared_lock lock(RegistryLock());
  auto it = Registry().find(opcode);
  // Only the pointer leaves the lock, so the handler runs with no lock held.
  return it == Registry().end() ? nullptr : it->second;
}

}  // namespace

int OS_RegFunction(RegFun handler, uint16_t opcode) {
  if (handler == nullptr) {
    TLOG(MOD_COMMLIB, LOG_ERROR, " regFun is NULL.");
    return ERR_REG_FUNCTION;
  }
  std::unique_lock lock(RegistryLock());
  // emplace leaves an existing entry untouched, so a second registration for the same opcode fails
  // and the first handler stays.
  if (!Registry().emplace(opcode, handler).second) {
    lock.unlock();
    TLOG(MOD_COMMLIB, LOG_ERROR, "Opcode(%d) already registered.", opcode);
    return ERR_REG_FUNCTION;
  }
  return ERR_OK;
}

bool IsTrayOpcode(uint16_t opcode) { return IsLoopbackOnlyRequest(opcode); }

bool OS_IsServed(uint16_t opcode, Origin origin) {
  if (IsTrayOpcode(opcode) && origin != Origin::Loopback) return false;
  return Lookup(opcode) != nullptr;
}

int Dispatch(const MsgHead* head, const uint8_t* body, uint32_t bodyLen, bufferevent* conn,
             uint8_t** reply, int32_t* replyLen, int32_t udtSock, uint8_t direct, Origin origin) {
  RegFun handler = nullptr;
  // A tray opcode from Lan, Relay, Udt or Poll skips the lookup and is reported as unregistered.
  if (!IsTrayOpcode(head->opcode) || origin == Origin::Loopback) handler = Lookup(head->opcode);
  if (handler == nullptr) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "Type(%d) not registe.", head->opcode);
    return ERR_TYPE_NOT_REG;
  }
  // A null body always reaches the handler with length 0, whatever the header claimed.
  if (body == nullptr) bodyLen = 0;
  try {
    // udtSock and direct are by-value parameters, so whatever the handler writes through these
    // pointers stays local to this call.
    return handler(body, bodyLen, head, conn, reply, replyLen, &udtSock, &direct);
  } catch (...) {
    TLOG(MOD_COMMLIB, LOG_ERROR, "Do request exception.");
    return ERR_DO_REQUEST;
  }
}

// A request for 0 bytes still allocates 1 byte, so the result is null only when allocation fails.
uint8_t* AllocReply(size_t len) { return static_cast<uint8_t*>(std::calloc(len == 0 ? 1 : len, 1)); }

void FreeReply(uint8_t* reply) { std::free(reply); }

void OS_ClearRegistry() {
  std::unique_lock lock(RegistryLock());
  Registry().clear();
}
