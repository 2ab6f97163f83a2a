// Downloads from the PC to a device over LAN TCP and UDT: the request (size, package
// count and digest of the file), the start from a byte offset, the refusal, and the stop
// request for relayed downloads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>

#include "app/package_stream.h"
#include "app/read_ahead.h"
#include "comm/dispatch.h"

inline constexpr uint32_t kDownLoadInfoSize = 64;
inline constexpr uint32_t kTransErrorSize = 266;
inline constexpr uint32_t kStopDownLoadReplySize = 9;
// A LAN download with more bytes than this to send is read ahead on a thread of its own,
// beside the local server's thread; a smaller one is read on the server's thread.
inline constexpr int64_t kLanReadAheadAbove = 1024000;
// The name of the thread that reads a large LAN download ahead of the connection.
inline constexpr const char* kLanReaderThreadName = "tv-lan-reader";
// Reads kReadAheadBudgetEnv.
void DownloadInit();

int ReqDownLoadFile(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent* conn,
                    uint8_t** reply, int32_t* replyLen, int32_t* udtSock, uint8_t* direct);
int AllowDownLoadFile(const uint8_t* body, uint32_t bodyLen, const MsgHead* head,
                      bufferevent* conn, uint8_t** reply, int32_t* replyLen, int32_t* udtSock,
                      uint8_t* direct);
int RefuseDownLoadFile(const uint8_t* body, uint32_t bodyLen, const MsgHead* head,
                       bufferevent* conn, uint8_t** reply, int32_t* replyLen, int32_t* udtSock,
                       uint8_t* direct);
int StopDownLoad(const uint8_t* body, uint32_t bodyLen, const MsgHead* head, bufferevent* conn,
                 uint8_t** reply, int32_t* replyLen, int32_t* udtSock, uint8_t* direct);

// Sets the 266-byte TransErrorReply (opcode OP_DOWN_LOAD_ERROR or OP_UP_LOAD_ERROR, the
// code in 16 bits, -1 as 0xFFFF) into the reply slot and returns code; ERR_ALLOC when
// the reply cannot be allocated.
int SetTransErrorReply(const MsgHead* head, uint16_t opcode, int code, uint8_t** reply,
                       int32_t* replyLen);
// How a UDT download sends one package: the whole message or -1. The default is
// UDT::sendmsg without time-to-live, in order. Null restores it.
using UdtSendFn = int (*)(int32_t sock, const char* buf, int len);
void SetUdtSendForTest(UdtSendFn fn);
// The stop request waits up to 10 times this long for a relayed job to take its
// number (10 ms unless set).
void SetStopDownLoadWaitStep(std::chrono::milliseconds step);
