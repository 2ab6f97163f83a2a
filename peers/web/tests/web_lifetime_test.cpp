// tirvan-web's entries of connections end with their connections, whichever way these
// end: answered, reset in the middle of a request, of a handshake or at the deadline,
// abandoned in the middle of a handshake, or gone while an answer waits. Run against the
// program, and in process, where the HTTP library's close callback can be withheld: a
// connection the library frees without it must leave nothing behind either (no timer that
// fires on freed memory, no place of its address still taken).
#include <dlfcn.h>
#include <event2/http.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_site.h"
#include "web/web_server.h"

namespace {
std::atomic<bool> g_closeCallbacks{true};
}  // namespace

// The library's close callback is given to it only while g_closeCallbacks holds.
extern "C" void evhttp_connection_set_closecb(evhttp_connection* conn,
                                              void (*cb)(evhttp_connection*, void*), void* arg) {
  using Set = void (*)(evhttp_connection*, void (*)(evhttp_connection*, void*), void*);
  static const Set real = reinterpret_cast<Set>(::dlsym(RTLD_NEXT, "evhttp_connection_set_closecb"));
  if (g_closeCallbacks) real(conn, cb, arg);
}

namespace {

using webtest::Client;

constexpr const char* kFrom = "127.0.0.9";  // every connection of the churn comes from here
constexpr int kPerAddress = 4;
constexpr int kDeadlineMs = 300;
constexpr const char* kManifest = "/small body=hello\n/slow delay=300 body=late\n";

// Each way a connection ends, a few rounds over, one connection at a time.
void Churn(int port, const std::string& caFile) {
  const bool tls = !caFile.empty();
  const std::string half = "GET /small HTTP/1.1\r\nHost: 1";
  for (int round = 0; round < 3; ++round) {
    {  // answered, and closed by the server as asked
      Client c(port, caFile, kFrom);
      c.Send("GET /small HTTP/1.1\r\nHost: 1\r\nConnection: close\r\n\r\n");
      EXPECT_TRUE(c.Answered("hello", 5000));
      EXPECT_TRUE(webtest::ClosedWithin(c.fd(), 5000));
    }
    {  // reset in the middle of a request
      Client c(port, caFile, kFrom);
      c.Send(half);
      c.Reset();
    }
    {  // cut at the deadline
      Client c(port, caFile, kFrom);
      c.Send(half);
      EXPECT_TRUE(webtest::ClosedWithin(c.fd(), 5000));
    }
    {  // reset at the deadline
      Client c(port, caFile, kFrom);
      c.Send(half);
      std::this_thread::sleep_for(std::chrono::milliseconds(kDeadlineMs));
      c.Reset();
    }
    {  // gone while its answer waits
      Client c(port, caFile, kFrom);
      c.Send("GET /slow HTTP/1.1\r\nHost: 1\r\n\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      c.Reset();
    }
    if (!tls) continue;
    // A TLS record header that announces more than comes: the handshake stops midway.
    const unsigned char record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
    {  // abandoned, and closed by the handshake time-out
      const int fd = webtest::ConnectFrom(kFrom, port);
      ::send(fd, record, sizeof record, MSG_NOSIGNAL);
      EXPECT_TRUE(webtest::ClosedWithin(fd, 5000));
      ::close(fd);
    }
    {  // reset in the middle of the handshake
      const int fd = webtest::ConnectFrom(kFrom, port);
      ::send(fd, record, sizeof record, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      webtest::Reset(fd);
    }
  }
}

// True once the address has every one of its places back: as many clients as it may
// have at once are all answered. A try that fails waits for the server to see its own
// clients go before the next.
bool AddressServedWhole(int port, const std::string& caFile) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < until) {
    std::vector<std::unique_ptr<Client>> clients;
    bool all = true;
    for (int i = 0; i < kPerAddress; ++i) {
      clients.push_back(std::make_unique<Client>(port, caFile, kFrom));
      all = all && clients.back()->fd() >= 0 && clients.back()->Send("GET /small HTTP/1.1\r\nHost: 1\r\n\r\n");
    }
    for (auto& c : clients) all = all && c->Answered("hello", 5000);
    if (all) return true;
    clients.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  return false;
}

TEST(WebLifetime, TheProgramFreesEveryConnectionsEntry) {
  webtest::Site site(kManifest);
  ASSERT_NE(site.ca(), nullptr) << site.error();
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over https" : "over http");
    auto peer = site.Start(tls, {"--request-timeout", std::to_string(kDeadlineMs), "--handshake-timeout",
                                 std::to_string(kDeadlineMs), "--max-per-address",
                                 std::to_string(kPerAddress)});
    ASSERT_TRUE(peer->ok()) << peer->Log();
    Churn(peer->port(), site.CaFile(tls));
    EXPECT_TRUE(AddressServedWhole(peer->port(), site.CaFile(tls))) << peer->Log();
    peer->Stop();
    // The program's own output: where a sanitizer reports.
    const std::string out = site.dir().Read(webtest::Site::LogName(tls) + ".out");
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  }
}

TEST(WebLifetime, EntriesGoWithTheirConnectionsWithOrWithoutTheCloseCallback) {
  webtest::Site site(kManifest);  // for its authority
  ASSERT_NE(site.ca(), nullptr) << site.error();
  const support::TestCa* ca = site.ca();
  std::string error;
  for (bool callbacks : {true, false}) {
    for (bool tls : {false, true}) {
      SCOPED_TRACE(std::string(callbacks ? "with" : "without") + " the close callback" +
                   (tls ? " over https" : " over http"));
      g_closeCallbacks = callbacks;
      web::WebOptions opt;
      std::string parseError;
      ASSERT_TRUE(web::ParseManifest(kManifest, &opt.routes, &parseError)) << parseError;
      opt.requestTimeoutMs = kDeadlineMs;
      opt.handshakeTimeoutMs = kDeadlineMs;
      opt.maxPerAddress = kPerAddress;
      opt.trimEveryMs = 50;
      if (tls) {
        opt.certFile = ca->certFile;
        opt.keyFile = ca->keyFile;
      }
      auto lines = std::make_shared<std::vector<std::string>>();
      auto mutex = std::make_shared<std::mutex>();
      opt.log = [lines, mutex](const std::string& line) {
        std::lock_guard<std::mutex> lock(*mutex);
        lines->push_back(line);
      };
      web::WebServer server(opt);
      ASSERT_TRUE(server.Start(&error)) << error;
      Churn(server.Port(), site.CaFile(tls));
      const bool whole = AddressServedWhole(server.Port(), site.CaFile(tls));
      std::string log;
      {
        std::lock_guard<std::mutex> lock(*mutex);
        for (const std::string& line : *lines) log += line + "\n";
      }
      EXPECT_TRUE(whole) << log;
    }
  }
  g_closeCallbacks = true;
}

}  // namespace
