// Raw client connections to tirvan-web for the tests of its limits and connections: bytes
// sent as they are, plain or over TLS, and answers read as they come.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace webtest {

// A TCP connection to 127.0.0.1:port from a loopback address of its own, -1 when refused.
int ConnectFrom(const char* from, int port);

// What came on fd before the server closed it, within ms; closed says whether it did.
struct Received {
  std::string bytes;
  bool closed = false;
};
Received ReadUntilClosed(int fd, int ms);

// True when the server has closed fd within ms; what it sent before is left to be read.
bool ClosedWithin(int fd, int ms);

// Closes fd with a reset (SO_LINGER 0) instead of an orderly end.
void Reset(int fd);

// One answer as read: its status line, its body (by its Content-Length), and whether it
// came whole.
struct Answer {
  std::string status;
  std::string body;
  bool whole = false;
};

// A client connection from an address of 127/8, plain or over TLS (verified against caFile).
class Client {
 public:
  Client(int port, const std::string& caFile, const char* from = "127.0.0.1");
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  int fd() const { return m_fd; }

  bool Send(const std::string& data);
  // True once a whole 200 answer with this body has come, within ms.
  bool Answered(const std::string& body, int ms);
  // The next answer, within ms; what came of it when it did not come whole.
  Answer Next(int ms);
  // Ends the connection with a reset; fd() is -1 after.
  void Reset();

 private:
  // Appends what comes within ms of until; false at the end of the stream or an error.
  bool ReadMore(long untilMs);
  int m_fd = -1;
  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  std::string m_got;  // read and not yet taken by an answer
};

}  // namespace webtest
