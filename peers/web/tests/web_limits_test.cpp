// tirvan-web against clients that hold connections on purpose: one address trickling
// requests on as many connections as it may, and requests that never come whole.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "support/temp_dir.h"
#include "support/web_peer.h"
#include "test_site.h"
#include "web/request_head.h"

namespace {

using webtest::Client;
using webtest::ClosedWithin;
using webtest::ConnectFrom;
using webtest::ReadUntilClosed;
using Clock = std::chrono::steady_clock;

long Ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A GET with libcurl; the status, 0 when no answer came.
long GetStatus(const std::string& url, std::string* body) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return status;
}

// One address (127.0.0.2) opens every connection the server has and trickles a request's
// head a byte a second on each that stays open. The server takes only its share of them,
// so a client of another address is answered 200 all along.
TEST(WebLimits, OneAddressTricklingOnEveryConnectionLeavesRoomForOthers) {
  support::TempDir tmp;
  tmp.MakeDir("site");
  tmp.Write("site/manifest", "/small body=hello\n");
  constexpr int kCap = 32;
  support::WebPeer peer(TIRVAN_WEB_BIN,
                        {"--manifest", tmp.Sub("site/manifest"), "--max-connections",
                         std::to_string(kCap), "--request-timeout", "60000"},
                        tmp.Sub("web.log"), false);
  ASSERT_TRUE(peer.ok()) << peer.Log();
  std::vector<int> held;
  for (int i = 0; i < kCap; ++i) {
    const int fd = ConnectFrom("127.0.0.2", peer.port());
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string head = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " +
                             std::string(200, 'a') + "\r\n\r\n";
    for (size_t i = 0; trickling && i < head.size(); ++i) {
      for (int fd : held) ::send(fd, head.data() + i, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      // The attacker's pace: a byte a second, checked every 50 ms for the end of the test.
      for (int t = 0; t < 20 && trickling; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  });
  // The connections past the address's share are closed at once (with 503); the others stay.
  size_t refused = 0;
  for (int fd : held) refused += ReadUntilClosed(fd, 300).closed ? 1 : 0;
  const auto start = Clock::now();
  int answered = 0;
  for (int i = 0; i < 8; ++i) {
    std::string body;
    if (GetStatus(peer.base() + "/small", &body) == 200 && body == "hello") ++answered;
  }
  const long ms = Ms(start);
  trickling = false;
  trickler.join();
  for (int fd : held) ::close(fd);
  EXPECT_EQ(answered, 8) << peer.Log();
  EXPECT_GE(refused, static_cast<size_t>(kCap - kCap / 8)) << peer.Log();
  EXPECT_LE(ms, 20000);
  EXPECT_NE(peer.Log().find("refused: 4 connections open from 127.0.0.2"), std::string::npos)
      << peer.Log();
}

// Each request must come whole within --request-timeout of its first byte, however its
// bytes trickle, plus its body's time at --min-body-rate; on a kept-alive connection each
// request has its own deadline, and the pause between two requests counts for neither.
TEST(WebLimits, ARequestIsCutAtItsDeadlineFromItsFirstByte) {
  webtest::Site site("/small body=hello\n");
  ASSERT_NE(site.ca(), nullptr) << site.error();
  constexpr int kDeadlineMs = 1000;
  const std::string get = "GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string first;    // sent whole and answered first on the connection, when not empty
    int pauseMs;          // then a pause of the client's
    std::string head;     // then sent whole
    std::string trickle;  // then sent a byte every 50 ms
    bool cut;             // the server closes the connection before the trickle is over
  };
  const std::string pad = "X-Pad: " + std::string(60, 'p') + "\r\n";
  const Case cases[] = {
      // 100 bytes at 20 a second: 5 s, far past the deadline though every byte is in time
      // for the idle time-out.
      {"a trickled head", "", 0, "", "GET /small HTTP/1.1\r\nHost: 1\r\n" + pad + "\r\n", true},
      // The second request of a kept-alive connection, after a pause longer than the
      // deadline: the pause does not count, the trickle does.
      {"a kept-alive connection's next request", get, 2 * kDeadlineMs, "",
       "GET /small HTTP/1.1\r\n" + pad + "\r\n", true},
      {"a whole request after a pause", get, 2 * kDeadlineMs, get, "", false},
      // 16 KiB of body at 8 KiB a second take 2 s more: its 30 bytes of trickle (1.5 s)
      // come after the bare deadline, and within 1 s + 2 s.
      {"a body within its time", "", 0,
       "POST /small HTTP/1.1\r\nHost: 1\r\nContent-Length: 16414\r\n\r\n" + std::string(16384, 'b'),
       std::string(30, 'b'), false},
  };
  for (bool tls : {false, true}) {
    auto peer = site.Start(tls, {"--request-timeout", std::to_string(kDeadlineMs), "--min-body-rate",
                                 "8192", "--idle-timeout", "60000"});
    ASSERT_TRUE(peer->ok()) << peer->Log();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over https" : " over http"));
      Client client(peer->port(), site.CaFile(tls));
      ASSERT_GE(client.fd(), 0);
      if (!c.first.empty()) {
        ASSERT_TRUE(client.Send(c.first));
        ASSERT_TRUE(client.Answered("hello", 5000)) << peer->Log();
      }
      // The client's own pause between two requests.
      if (c.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      const auto start = Clock::now();
      if (!c.head.empty()) {
        ASSERT_TRUE(client.Send(c.head));
      }
      bool cut = false;
      for (char ch : c.trickle) {
        if (!client.Send(std::string(1, ch)) || ClosedWithin(client.fd(), 50)) {
          cut = true;
          break;
        }
      }
      const long ms = Ms(start);
      if (c.cut) {
        EXPECT_TRUE(cut || ReadUntilClosed(client.fd(), 5000).closed) << peer->Log();
        EXPECT_GE(ms, kDeadlineMs - 50);
        EXPECT_LT(ms, 4000) << peer->Log();
      } else {
        EXPECT_FALSE(cut) << ms << " ms\n" << peer->Log();
        EXPECT_TRUE(client.Answered("hello", 5000)) << peer->Log();
      }
    }
    EXPECT_NE(peer->Log().find("request not received whole within"), std::string::npos)
        << peer->Log();
  }
}

// The head of a request as the deadline follows it: where it ends and the body length it
// announces, whether its bytes come at once or one at a time.
TEST(WebLimits, RequestHeadFindsItsEndAndTheBodysLength) {
  struct Case {
    const char* name;
    std::string bytes;
    bool done;
    uint64_t length;
  };
  const Case cases[] = {
      {"a GET", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, 0},
      {"a length", "POST / HTTP/1.1\r\nContent-Length: 16384\r\n\r\nbody", true, 16384},
      {"any case and blanks", "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: \t 42 \r\n\r\n", true, 42},
      {"bare newlines", "POST / HTTP/1.1\nContent-Length: 7\n\n", true, 7},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.1\r\n\r\n", true, 0},
      {"not a number", "POST / HTTP/1.1\r\nContent-Length: x1\r\n\r\n", true, 0},
      {"a number and more", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", true, 0},
      {"a header named alike", "POST / HTTP/1.1\r\nX-Content-Length: 9\r\n\r\n", true, 0},
      {"the head not ended", "POST / HTTP/1.1\r\nContent-Length: 5\r\n", false, 5},
      {"a length past any body", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::RequestHead whole;
    whole.Feed(c.bytes.data(), c.bytes.size());
    web::RequestHead bytewise;
    for (char ch : c.bytes) bytewise.Feed(&ch, 1);
    for (const web::RequestHead* h : {&whole, &bytewise}) {
      EXPECT_EQ(h->Done(), c.done);
      EXPECT_EQ(h->BodyLength(), c.length);
    }
  }
}

}  // namespace
