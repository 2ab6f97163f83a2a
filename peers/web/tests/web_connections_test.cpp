// tirvan-web's connections carrying more than one request: pipelined requests get every
// answer whole and in order, however long the first takes to write or to make, and a
// request cut at its deadline is told so by a 408, after any earlier answer.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "test_site.h"

namespace {

using webtest::Answer;
using webtest::Client;

struct Expected {
  const char* status;
  std::string body;
};

// Two requests in one write, over HTTP and HTTPS. The client may read nothing for a while
// first: the server writes the first answer as the client takes it, and the second
// request's bytes, here since the start, are no request still coming.
TEST(WebConnections, PipelinedRequestsGetEveryAnswerWholeAndInOrder) {
  webtest::Site site("/big file=big.bin\n/small body=hello\n/slow delay=800 body=late\n");
  ASSERT_NE(site.ca(), nullptr) << site.error();
  std::string big(4 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  site.dir().Write("site/big.bin", big);
  const std::string get = " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    const char* name;
    std::string requests;  // sent in one write
    int pauseMs;           // before the client reads
    std::vector<Expected> answers;
  };
  const Case cases[] = {
      {"a 4 MB file, then a page, read after a pause", "GET /big" + get + "GET /small" + get, 1200,
       {{"HTTP/1.1 200", big}, {"HTTP/1.1 200", "hello"}}},
      {"a first answer made later than the request time-out", "GET /slow" + get + "GET /small" + get, 0,
       {{"HTTP/1.1 200", "late"}, {"HTTP/1.1 200", "hello"}}},
  };
  for (bool tls : {false, true}) {
    auto peer = site.Start(tls, {"--request-timeout", "500"});
    ASSERT_TRUE(peer->ok()) << peer->Log();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? " over https" : " over http"));
      Client client(peer->port(), site.CaFile(tls));
      ASSERT_GE(client.fd(), 0);
      ASSERT_TRUE(client.Send(c.requests));
      // The client's own pause: it reads nothing.
      if (c.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
      for (const Expected& want : c.answers) {
        const Answer got = client.Next(20000);
        if (!got.whole) {
          const size_t cut = got.body.find("HTTP/1.1 4");
          ADD_FAILURE() << got.status << ": " << got.body.size() << " body bytes"
                        << (cut != std::string::npos ? ", an answer inside at byte " + std::to_string(cut) +
                                                           ": " + got.body.substr(cut, 12)
                                                     : "")
                        << "\n"
                        << peer->Log();
          break;
        }
        EXPECT_EQ(got.status.substr(0, 12), want.status);
        EXPECT_TRUE(got.body == want.body) << got.body.size() << " bytes, not " << want.body.size();
      }
    }
    EXPECT_EQ(peer->Log().find("request not received whole"), std::string::npos) << peer->Log();
  }
}

// A request that stops before its end is answered 408 at its deadline, over HTTP and HTTPS,
// and its connection closed; on a kept-alive connection, after the whole earlier answer.
TEST(WebConnections, ARequestCutAtItsDeadlineIsAnswered408) {
  webtest::Site site("/small body=hello\n");
  ASSERT_NE(site.ca(), nullptr) << site.error();
  for (bool tls : {false, true}) {
    auto peer = site.Start(tls, {"--request-timeout", "400"});
    ASSERT_TRUE(peer->ok()) << peer->Log();
    for (bool keptAlive : {false, true}) {
      SCOPED_TRACE(std::string(keptAlive ? "after an answer" : "first") + (tls ? " over https" : " over http"));
      Client client(peer->port(), site.CaFile(tls));
      ASSERT_GE(client.fd(), 0);
      const std::string half = "GET /small HTTP/1.1\r\nHost: 1";
      ASSERT_TRUE(client.Send(keptAlive ? "GET /small HTTP/1.1\r\nHost: 1\r\n\r\n" + half : half));
      if (keptAlive) {
        EXPECT_TRUE(client.Answered("hello", 5000)) << peer->Log();
      }
      const Answer cut = client.Next(5000);
      EXPECT_TRUE(cut.whole) << cut.status << "\n" << peer->Log();
      EXPECT_EQ(cut.status, "HTTP/1.1 408 Request Timeout");
      EXPECT_TRUE(webtest::ClosedWithin(client.fd(), 5000));
    }
  }
}

}  // namespace
