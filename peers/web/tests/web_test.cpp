// tirvan-web's routes, folder and scripted failures, in process and as the program over
// HTTPS, fetched with libcurl as the tray program fetches them.
#include "web/web_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/web_peer.h"
#include "test_site.h"

namespace {

struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string location;
  long ms = 0;
};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply Get(const std::string& url, const std::string& ca = "", long timeoutMs = 10000,
          bool pathAsIs = false, long lowSpeedSeconds = 0) {
  Reply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (pathAsIs) curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  if (lowSpeedSeconds > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1000L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, lowSpeedSeconds);
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  auto start = std::chrono::steady_clock::now();
  r.code = curl_easy_perform(c);
  r.ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count());
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  char* loc = nullptr;
  if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) r.location = loc;
  curl_easy_cleanup(c);
  return r;
}

std::vector<web::Route> Routes(const std::string& manifest) {
  std::vector<web::Route> routes;
  std::string error;
  EXPECT_TRUE(web::ParseManifest(manifest, &routes, &error)) << error;
  return routes;
}

TEST(WebManifest, ReadsEveryOptionAndRefusesBadLines) {
  auto routes = Routes(
      "# comment\n"
      "\n"
      "/a?L=en file=notes/en.json type=application/json delay=250 fail=2 fail-status=503\r\n"
      "/b location=https://x/y\n"
      "/c stall=10 corrupt=1 expand status=404 body=a body with spaces {base}\n"
      "/d drop\n");
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].path, "/a");
  EXPECT_EQ(routes[0].query.value_or("?"), "L=en");
  EXPECT_EQ(routes[0].file.value_or(""), "notes/en.json");
  EXPECT_EQ(routes[0].type, "application/json");
  EXPECT_EQ(routes[0].delayMs, 250);
  EXPECT_EQ(routes[0].fail, 2);
  EXPECT_EQ(routes[0].failStatus, 503);
  EXPECT_EQ(routes[1].status, 302);
  EXPECT_FALSE(routes[1].query.has_value());
  EXPECT_EQ(routes[2].stallAfter, 10);
  EXPECT_EQ(routes[2].corrupt, 1);
  EXPECT_TRUE(routes[2].expand);
  EXPECT_EQ(routes[2].status, 404);
  EXPECT_EQ(routes[2].body, "a body with spaces {base}");
  EXPECT_TRUE(routes[3].drop);

  for (const char* bad : {"nopath", "/x status=abc", "/x status=99", "/x file=../etc/passwd",
                          "/x delay=-1", "/x unknown=1", "/x drop=1"}) {
    std::vector<web::Route> r;
    std::string error;
    EXPECT_FALSE(web::ParseManifest(bad, &r, &error)) << bad;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
}

class WebServerTest : public ::testing::Test {
 protected:
  void Start(const std::string& manifest) {
    tmp.MakeDir("site");
    tmp.MakeDir("site/tirvan");
    tmp.Write("site/tirvan/page.html", "<p>folder page</p>");
    tmp.Write("site/setup.bin", "0123456789abcdef");
    tmp.Write("secret.txt", "outside the root");
    web::WebOptions opt;
    opt.root = tmp.Sub("site");
    opt.routes = Routes(manifest);
    opt.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(logMutex);
      log.push_back(line);
    };
    server = std::make_unique<web::WebServer>(opt);
    std::string error;
    ASSERT_TRUE(server->Start(&error)) << error;
    base = server->BaseUrl();
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(logMutex);
    return log;
  }
  // The server logs the connections it closes while it stops: it goes before the log.
  void TearDown() override { server.reset(); }

  support::TempDir tmp;
  std::unique_ptr<web::WebServer> server;
  std::string base;
  std::mutex logMutex;
  std::vector<std::string> log;
};

TEST_F(WebServerTest, RoutesByQueryThenPathAndServesTheFolderInsideItsRoot) {
  Start(
      "/tirvan/update-pc.html?L=en body={\"data\":{\"text\":\"en\"}}\n"
      "/tirvan/update-pc.html?L=cn body={\"data\":{\"text\":\"cn\"}}\n"
      "/tirvan/update-pc.html expand body=\"down\":\"{base}/setup.bin\",\"md5\":\"{md5:setup.bin}\","
      "\"size\":\"{size:setup.bin}\",\"x\":\"{unknown}\"\n");
  EXPECT_EQ(Get(base + "/tirvan/update-pc.html?L=en").body, "{\"data\":{\"text\":\"en\"}}");
  EXPECT_EQ(Get(base + "/tirvan/update-pc.html?L=cn").body, "{\"data\":{\"text\":\"cn\"}}");
  Reply page = Get(base + "/tirvan/update-pc.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "\"down\":\"" + base + "/setup.bin\",\"md5\":\"" +
                           *web::FileMd5Hex(tmp.Sub("site/setup.bin")) +
                           "\",\"size\":\"16\",\"x\":\"{unknown}\"");
  // The query "L=tw" has no route of its own: the path's route answers.
  EXPECT_EQ(Get(base + "/tirvan/update-pc.html?L=tw").body, page.body);

  EXPECT_EQ(Get(base + "/tirvan/page.html?L=en").body, "<p>folder page</p>");
  EXPECT_EQ(Get(base + "/setup.bin").body, "0123456789abcdef");
  EXPECT_EQ(Get(base + "/missing.html").status, 404);
  EXPECT_EQ(Get(base + "/tirvan").status, 404);  // a folder is not a page
  for (const char* evil : {"/../secret.txt", "/tirvan/../../secret.txt", "/%2e%2e/secret.txt"}) {
    Reply r = Get(base + evil, "", 10000, true);
    EXPECT_EQ(r.status, 404) << evil;
    EXPECT_EQ(r.body.find("outside"), std::string::npos) << evil;
  }
  auto lines = Log();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "GET /tirvan/update-pc.html?L=en -> 200 (22 bytes)");
}

TEST_F(WebServerTest, ScriptedFailuresComeInOrder) {
  Start(
      "/flaky fail=2 fail-status=503 body=good\n"
      "/wrong corrupt=1 body=abc\n"
      "/moved location=/flaky\n"
      "/gone drop\n"
      "/error status=500 body=\"version\":\"9.9.9.9\"\n");
  EXPECT_EQ(Get(base + "/flaky").status, 503);
  EXPECT_EQ(Get(base + "/flaky").status, 503);
  Reply third = Get(base + "/flaky");
  EXPECT_EQ(third.status, 200);
  EXPECT_EQ(third.body, "good");

  Reply wrong = Get(base + "/wrong");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body.size(), 3u);
  EXPECT_NE(wrong.body, "abc");
  EXPECT_EQ(Get(base + "/wrong").body, "abc");

  Reply moved = Get(base + "/moved");
  EXPECT_EQ(moved.status, 302);
  EXPECT_EQ(moved.location, base + "/flaky");

  EXPECT_EQ(Get(base + "/gone").code, CURLE_GOT_NOTHING);
  Reply error = Get(base + "/error");
  EXPECT_EQ(error.status, 500);
  EXPECT_EQ(error.body, "\"version\":\"9.9.9.9\"");
}

TEST_F(WebServerTest, DelaysAndStallsHoldTheAnswerWhileOtherRequestsGoOn) {
  Start(
      "/slow delay=400 body=late\n"
      "/stall stall=4 body=0123456789\n"
      "/fast body=now\n");
  Reply slow = Get(base + "/slow");
  EXPECT_EQ(slow.body, "late");
  EXPECT_GE(slow.ms, 350);
  // A client that gives up before the delay ends gets nothing, and the server goes on.
  EXPECT_EQ(Get(base + "/slow", "", 100).code, CURLE_OPERATION_TIMEDOUT);

  Reply stalled = Get(base + "/stall", "", 10000, false, 1);
  EXPECT_EQ(stalled.code, CURLE_OPERATION_TIMEDOUT);  // the low-speed limit
  EXPECT_EQ(stalled.body, "0123");
  EXPECT_EQ(Get(base + "/fast").body, "now");
  // The server stops with the stalled connection still open.
}

// The answers of a hostile update server: a body without end, and one that trickles.
TEST_F(WebServerTest, EndlessAndTricklingAnswersStreamUntilTheClientGoes) {
  Start(
      "/endless endless body=0123456789\n"
      "/trickle trickle=30 body=abcde\n"
      "/fast body=now\n");
  Reply endless = Get(base + "/endless", "", 500);
  EXPECT_EQ(endless.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_GT(endless.body.size(), 100000u);
  EXPECT_EQ(endless.body.substr(0, 25), "0123456789012345678901234");
  Reply trickle = Get(base + "/trickle");
  EXPECT_EQ(trickle.code, CURLE_OK);
  EXPECT_EQ(trickle.body, "abcde");
  EXPECT_GE(trickle.ms, 120);
  EXPECT_EQ(Get(base + "/trickle", "", 50).code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(Get(base + "/fast").body, "now");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  auto logged = [&](const std::string& what) {
    for (const auto& l : Log())
      if (l.find(what) != std::string::npos) return true;
    return false;
  };
  const std::string cut = "GET /endless -> 200 (10 bytes) endless, ended by the client after";
  const std::string whole = "GET /trickle -> 200 (5 bytes) trickled to its end";
  while (!(logged(cut) && logged(whole)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string all;
  for (const auto& l : Log()) all += l + "\n";
  EXPECT_TRUE(logged(cut)) << all;
  EXPECT_TRUE(logged(whole)) << all;
}

TEST(WebProgram, ServesHttpsThatOnlyItsAuthorityVerifiesAndLogsEachRequest) {
  support::TempDir tmp;
  support::TestCa ca;
  std::string error;
  ASSERT_TRUE(support::MakeTestCa(tmp.path(), &ca, &error)) << error;
  tmp.MakeDir("site");
  tmp.Write("site/manifest", "/tirvan/bannerpc?L=en body=<p>banner</p>\n");
  support::WebPeer peer(TIRVAN_WEB_BIN,
                        {"--manifest", tmp.Sub("site/manifest"), "--cert", ca.certFile, "--key",
                         ca.keyFile},
                        tmp.Sub("web.log"), true);
  ASSERT_TRUE(peer.ok()) << peer.Log();
  Reply ok = Get(peer.base() + "/tirvan/bannerpc?L=en", ca.caFile);
  EXPECT_EQ(ok.code, CURLE_OK) << curl_easy_strerror(ok.code);
  EXPECT_EQ(ok.body, "<p>banner</p>");
  // A client that trusts another authority refuses the server; plain HTTP gets nothing.
  tmp.MakeDir("other");
  support::TestCa other;
  ASSERT_TRUE(support::MakeTestCa(tmp.Sub("other"), &other, &error)) << error;
  EXPECT_EQ(Get(peer.base() + "/tirvan/bannerpc?L=en", other.caFile).code,
            CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_NE(Get("http://127.0.0.1:" + std::to_string(peer.port()) + "/x", "", 1000).code, CURLE_OK);
  EXPECT_TRUE(peer.WaitRequests("/tirvan/bannerpc?L=en", 1, 5000)) << peer.Log();
  EXPECT_EQ(peer.Requests("/tirvan/bannerpc?L=en"), 1);

  support::WebPeer refused(TIRVAN_WEB_BIN, {"--cert", ca.certFile}, tmp.Sub("bad.log"), true);
  EXPECT_FALSE(refused.ok());
}

// A client that sends a request with a header line of headerBytes, reads the first 20
// bytes of the answer and closes its socket without another word (with the rest of the
// answer unread, the system resets the connection). Returns what it read.
std::string HangUpAfter20Bytes(int port, bool tls, size_t headerBytes, const std::string& path) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                                std::string(headerBytes, 'a') + "\r\n\r\n";
    char buf[20];
    SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : nullptr;
    SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
    if (!tls) {
      size_t sent = 0;
      while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      size_t have = 0;
      while (have < sizeof buf) {
        ssize_t n = ::recv(fd, buf + have, sizeof buf - have, 0);
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      got.assign(buf, have);
    } else if (ssl != nullptr && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1 &&
               SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      size_t have = 0;
      while (have < sizeof buf) {
        int n = SSL_read(ssl, buf + have, static_cast<int>(sizeof buf - have));
        if (n <= 0) break;
        have += static_cast<size_t>(n);
      }
      got.assign(buf, have);
    }
    if (ssl) SSL_free(ssl);  // no close_notify: the socket just closes
    if (ctx) SSL_CTX_free(ctx);
  }
  ::close(fd);
  return got;
}

// Clients that hang up in the middle of their answer once killed the server with SIGPIPE
// (a write to a reset connection). Each must only end its own connection, with a line
// in the log, over HTTPS and over plain HTTP alike, for a short and a long answer.
TEST(WebProgram, ClientsThatHangUpMidAnswerEndOnlyTheirConnection) {
  support::TempDir tmp;
  support::TestCa ca;
  std::string error;
  ASSERT_TRUE(support::MakeTestCa(tmp.path(), &ca, &error)) << error;
  tmp.MakeDir("site");
  tmp.Write("site/big.bin", std::string(8 << 20, 'b'));
  tmp.Write("site/manifest", "/small body=hello\n/big file=big.bin\n");
  for (bool tls : {true, false}) {
    // Its 1 MB header line is beyond the default limit.
    std::vector<std::string> args = {"--manifest", tmp.Sub("site/manifest"), "--max-header-bytes",
                                     std::to_string(2 << 20)};
    if (tls) args.insert(args.end(), {"--cert", ca.certFile, "--key", ca.keyFile});
    support::WebPeer peer(TIRVAN_WEB_BIN, args, tmp.Sub(tls ? "https.log" : "http.log"), tls);
    ASSERT_TRUE(peer.ok()) << peer.Log();
    for (int round = 0; round < 3; ++round) {
      for (const char* path : {"/small", "/big"}) {
        EXPECT_EQ(HangUpAfter20Bytes(peer.port(), tls, 1 << 20, path), "HTTP/1.1 200 OK\r\nCon")
            << path << (tls ? " over https" : " over http");
      }
    }
    // Still serving, and each cut connection left its line.
    Reply after = Get(peer.base() + "/small", tls ? ca.caFile : "");
    EXPECT_EQ(after.code, CURLE_OK) << curl_easy_strerror(after.code) << "\n" << peer.Log();
    EXPECT_EQ(after.body, "hello");
    ASSERT_TRUE(peer.WaitRequests("/small", 4, 5000)) << peer.Log();
    EXPECT_EQ(peer.Requests("/big"), 3);
    const std::string log = peer.Log();
    size_t closed = 0;
    for (size_t at = 0; (at = log.find("closed after 1 request", at)) != std::string::npos; ++at) ++closed;
    EXPECT_GE(closed, 6u) << log;
  }
}

// ---- Hostile clients: sizes, idle and unfinished connections, their number.

template <typename F>
bool WaitFor(F done, int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The resident memory of a process in KiB, -1 when unknown.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// A TCP connection to the server on loopback, -1 when it could not be made.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// True once the server has closed fd (end of stream or reset), within ms.
bool ClosedByServer(int fd, int ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (::poll(&pfd, 1, ms) <= 0) return false;
  char buf[4096];
  for (;;) {  // what the server sent before it closed is skipped
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    if (n < 0) return ::poll(&pfd, 1, ms) > 0 && ClosedByServer(fd, ms);
  }
}

struct FloodResult {
  size_t sent = 0;
  std::string answer;  // what the server said before it closed
};

// Sends head, then piece over and over up to total bytes, while the server takes them and
// has not answered; then reads the answer.
FloodResult Flood(int port, const std::string& head, const std::string& piece, size_t total) {
  FloodResult r;
  int fd = Connect(port);
  if (fd < 0) return r;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  pollfd pfd{fd, POLLIN, 0};
  bool ok = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  while (ok && r.sent < total && ::poll(&pfd, 1, 0) == 0) {
    ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
    if (n <= 0) break;
    r.sent += static_cast<size_t>(n);
  }
  char buf[512];
  while (::poll(&pfd, 1, 5000) > 0) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    r.answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return r;
}

// Header lines without end, one endless header line, and bodies past the limit (announced
// and chunked) each get 413 long before they are all sent, and the server's memory stays
// near its idle size.
TEST(WebProgram, OversizedHeadersAndBodiesGet413AndLeaveTheMemoryAsItWas) {
  support::TempDir tmp;
  tmp.MakeDir("site");
  tmp.Write("site/manifest", "/small body=hello\n");
  support::WebPeer peer(TIRVAN_WEB_BIN,
                        {"--manifest", tmp.Sub("site/manifest"), "--max-header-bytes", "16384",
                         "--max-body-bytes", "65536"},
                        tmp.Sub("web.log"), false);
  ASSERT_TRUE(peer.ok()) << peer.Log();
  ASSERT_EQ(Get(peer.base() + "/small").body, "hello");
  const long idle = RssKiB(peer.pid());
  ASSERT_GT(idle, 0);

  constexpr size_t kTotal = 64 << 20;
  const std::string get = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string post = "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  // Too much of a head is answered by the HTTP library with 400, too much of a body with 413.
  struct Case {
    const char* name;
    std::string head, piece;
    const char* status;
  } cases[] = {
      {"header lines", get, "X-Filler: " + std::string(88, 'a') + "\r\n", "HTTP/1.1 400"},
      {"one header line", get + "X-Big: ", std::string(4096, 'a'), "HTTP/1.1 400"},
      {"announced body", post + "Content-Length: " + std::to_string(kTotal) + "\r\n\r\n",
       std::string(0x10000, 'b'), "HTTP/1.1 413"},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n", chunk, "HTTP/1.1 413"},
  };
  for (const Case& c : cases) {
    FloodResult r = Flood(peer.port(), c.head, c.piece, kTotal);
    EXPECT_LT(r.sent, kTotal / 4) << c.name;
    EXPECT_EQ(r.answer.substr(0, 12), c.status) << c.name << ": " << r.answer;
  }
  // A request within the limits is still served, and the memory is back near idle.
  Reply ok = Get(peer.base() + "/small");
  EXPECT_EQ(ok.body, "hello");
  EXPECT_TRUE(WaitFor([&] { return RssKiB(peer.pid()) < idle + 16 * 1024; }, 5000))
      << "idle " << idle << " KiB, now " << RssKiB(peer.pid()) << " KiB";
}

// Connections that never begin TLS, stop in the middle of the handshake, or stop in the
// middle of their request are closed after their time; an answer the server itself
// delays longer than that still comes.
TEST(WebProgram, IdleAndUnfinishedConnectionsAreClosedInTime) {
  webtest::Site site("/small body=hello\n/slow delay=1500 body=late\n");
  ASSERT_NE(site.ca(), nullptr) << site.error();
  for (bool tls : {true, false}) {
    auto started = site.Start(tls, {"--idle-timeout", "600", "--handshake-timeout", "300"});
    support::WebPeer& peer = *started;
    ASSERT_TRUE(peer.ok()) << peer.Log();
    const std::string how = tls ? " over https" : " over http";

    int silent = Connect(peer.port());
    int halfRequest = Connect(peer.port());
    ASSERT_GE(silent, 0);
    ASSERT_GE(halfRequest, 0);
    int halfHello = -1;
    if (tls) {
      // A record header that announces more than ever comes.
      halfHello = Connect(peer.port());
      const unsigned char record[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00};
      ASSERT_EQ(::send(halfHello, record, sizeof record, MSG_NOSIGNAL), 7);
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, halfRequest);
      ASSERT_EQ(SSL_connect(ssl), 1);
      ASSERT_GT(SSL_write(ssl, "GET /small HTTP/1.1\r\nHost: 1", 29), 0);
      SSL_free(ssl);  // the socket stays open
      SSL_CTX_free(ctx);
    } else {
      ASSERT_EQ(::send(halfRequest, "GET /small HTTP/1.1\r\nHost: 1", 29, MSG_NOSIGNAL), 29);
    }
    EXPECT_TRUE(ClosedByServer(silent, 10000)) << "silent" << how;
    EXPECT_TRUE(ClosedByServer(halfRequest, 10000)) << "half a request" << how;
    if (tls) {
      EXPECT_TRUE(ClosedByServer(halfHello, 10000)) << "half a hello";
    }
    for (int fd : {silent, halfRequest, halfHello})
      if (fd >= 0) ::close(fd);
    if (tls) {
      EXPECT_NE(peer.Log().find(": no TLS handshake within 300 ms"), std::string::npos) << peer.Log();
    }

    Reply slow = Get(peer.base() + "/slow", site.CaFile(tls));
    EXPECT_EQ(slow.code, CURLE_OK) << curl_easy_strerror(slow.code) << how << "\n" << peer.Log();
    EXPECT_EQ(slow.body, "late") << how;
  }
}

// Past the cap, a connection is closed at once (plain HTTP with a 503); a client is served
// again once others have gone.
TEST(WebProgram, ConnectionsPastTheCapAreClosedAtOnce) {
  webtest::Site site("/small body=hello\n");
  ASSERT_NE(site.ca(), nullptr) << site.error();
  for (bool tls : {true, false}) {
    // One address holds them all: its own share is the whole cap here.
    auto started = site.Start(tls, {"--max-connections", "20", "--max-per-address", "20"});
    support::WebPeer& peer = *started;
    ASSERT_TRUE(peer.ok()) << peer.Log();
    const std::string how = tls ? " over https" : " over http";
    const long idle = RssKiB(peer.pid());
    std::vector<int> held;
    for (int i = 0; i < 20; ++i) held.push_back(Connect(peer.port()));
    std::vector<int> extra;
    for (int i = 0; i < 200; ++i) extra.push_back(Connect(peer.port()));
    for (int fd : extra) {
      EXPECT_TRUE(ClosedByServer(fd, 10000)) << how;
      ::close(fd);
    }
    EXPECT_NE(peer.Log().find("refused: 20 connections open"), std::string::npos) << peer.Log();
    if (!tls) {
      int fd = Connect(peer.port());
      char buf[64] = {};
      pollfd pfd{fd, POLLIN, 0};
      ASSERT_GT(::poll(&pfd, 1, 10000), 0);
      EXPECT_EQ(std::string(buf, std::max<ssize_t>(0, ::recv(fd, buf, sizeof buf, 0))).substr(0, 12),
                "HTTP/1.1 503");
      ::close(fd);
    }
    for (int fd : held) {
      EXPECT_FALSE(ClosedByServer(fd, 0)) << how;  // the first twenty stay
      ::close(fd);
    }
    Reply ok;
    EXPECT_TRUE(WaitFor(
        [&] {
          ok = Get(peer.base() + "/small", site.CaFile(tls), 2000);
          return ok.code == CURLE_OK;
        },
        10000))
        << curl_easy_strerror(ok.code) << how << "\n" << peer.Log();
    EXPECT_EQ(ok.body, "hello");
    EXPECT_TRUE(WaitFor([&] { return RssKiB(peer.pid()) < idle + 16 * 1024; }, 5000))
        << "idle " << idle << " KiB, now " << RssKiB(peer.pid()) << " KiB";
  }
}

}  // namespace
