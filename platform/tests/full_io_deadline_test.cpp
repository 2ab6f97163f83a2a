// A deadline holds on pipes and sockets, blocking or not; a regular file, where poll
// cannot wait, refuses it; and a call that fails says how many bytes it moved first.
#include "platform/full_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A pipe or a stream socket pair, blocking or not: bytes written to writeFd come out
// of readFd.
struct Channel {
  int readFd = -1;
  int writeFd = -1;
  bool socket = false;
  Channel(bool isSocket, bool nonBlocking) : socket(isSocket) {
    int fd[2];
    if (isSocket) {
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
    } else {
      EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0);
    }
    readFd = fd[0];
    writeFd = fd[1];
    if (nonBlocking) {
      for (int f : fd) ::fcntl(f, F_SETFL, ::fcntl(f, F_GETFL) | O_NONBLOCK);
    }
  }
  ~Channel() {
    CloseRead();
    if (writeFd >= 0) ::close(writeFd);
  }
  void CloseRead() {
    if (readFd >= 0) ::close(readFd);
    readFd = -1;
  }
  platform::FullIo How() const { return socket ? platform::FullIo().Socket() : platform::FullIo(); }
  // Every byte waiting to be read, without blocking.
  size_t Drain() {
    ::fcntl(readFd, F_SETFL, ::fcntl(readFd, F_GETFL) | O_NONBLOCK);
    std::vector<char> sink(1 << 16);
    size_t total = 0;
    for (ssize_t n; (n = ::read(readFd, sink.data(), sink.size())) > 0;) total += static_cast<size_t>(n);
    return total;
  }
};

struct Kind {
  const char* name;
  bool socket;
  bool nonBlocking;
};
constexpr Kind kKinds[] = {{"blocking pipe", false, false},
                           {"non-blocking pipe", false, true},
                           {"blocking socket", true, false},
                           {"non-blocking socket", true, true}};

// A write into a channel nobody reads ends at its deadline with what went in counted;
// a read of more than came ends there with what came counted and kept.
TEST(FullIoDeadline, HoldsOnPipesAndSocketsBlockingOrNot) {
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  for (const Kind& k : kKinds) {
    SCOPED_TRACE(k.name);
    {
      Channel c(k.socket, k.nonBlocking);
      const std::vector<char> data(8 << 20, 'w');
      size_t written = 0;
      const auto start = Clock::now();
      auto call = std::async(std::launch::async, [&] {
        ssize_t n = platform::WriteFull(c.writeFd, data.data(), data.size(),
                                        c.How().Until(start + milliseconds(200)), &written);
        return std::make_pair(n, errno);
      });
      const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (!ended) c.CloseRead();  // lets the blocked write fail, so the test ends
      ASSERT_TRUE(ended) << "the write outlived its deadline";
      const auto [n, error] = call.get();
      EXPECT_EQ(n, -1);
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_GE(Clock::now() - start, milliseconds(200));
      EXPECT_GT(written, 0u);
      EXPECT_EQ(c.Drain(), written);
    }
    {
      Channel c(k.socket, k.nonBlocking);
      ASSERT_EQ(::write(c.writeFd, "hello", 5), 5);
      char buf[10] = {};
      size_t got = 99;
      const auto start = Clock::now();
      auto call = std::async(std::launch::async, [&] {
        ssize_t n = platform::ReadFull(c.readFd, buf, sizeof buf,
                                       c.How().Until(start + milliseconds(200)), &got);
        return std::make_pair(n, errno);
      });
      const bool ended = call.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
      if (!ended) {  // the end of the input ends the read, so the test ends
        ::close(c.writeFd);
        c.writeFd = -1;
      }
      ASSERT_TRUE(ended) << "the read outlived its deadline";
      const auto [n, error] = call.get();
      EXPECT_EQ(n, -1);
      EXPECT_EQ(error, ETIMEDOUT);
      EXPECT_EQ(got, 5u);
      EXPECT_EQ(std::string(buf, 5), "hello");
    }
  }
  sigaction(SIGPIPE, &old, nullptr);
}

// Without a deadline a non-blocking descriptor fails with EAGAIN where it would wait,
// and the count says what it moved before.
TEST(FullIoDeadline, ANonBlockingCallWithoutADeadlineCountsWhatItMoved) {
  for (bool socket : {false, true}) {
    SCOPED_TRACE(socket ? "socket" : "pipe");
    Channel c(socket, true);
    ASSERT_EQ(::write(c.writeFd, "abcd", 4), 4);
    char buf[10] = {};
    size_t got = 99;
    EXPECT_EQ(platform::ReadFull(c.readFd, buf, sizeof buf, c.How(), &got), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buf, 4), "abcd");

    const std::vector<char> data(8 << 20, 'w');
    size_t written = 0;
    EXPECT_EQ(platform::WriteFull(c.writeFd, data.data(), data.size(), c.How(), &written), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_GT(written, 0u);
    EXPECT_EQ(c.Drain(), written);
  }
}

// poll calls a regular file always ready: a deadline there could not hold, so the call
// is refused before it touches the file.
TEST(FullIoDeadline, ARegularFileRefusesADeadlineAtOnce) {
  support::TempDir dir;
  dir.Write("f", "content");
  const int fd = ::open(dir.Sub("f").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto soon = Clock::now() + milliseconds(200);
  size_t written = 99, got = 99;
  EXPECT_EQ(platform::WriteFull(fd, "more", 4, platform::FullIo().Until(soon), &written), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(written, 0u);
  char buf[7];
  EXPECT_EQ(platform::ReadFull(fd, buf, sizeof buf, platform::FullIo().Until(soon), &got), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(platform::ReadFull(fd, buf, sizeof buf, platform::FullIo().Until(soon).At(0)), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(dir.Read("f"), "content");
  // Without one the file is read as ever.
  EXPECT_EQ(platform::ReadFull(fd, buf, sizeof buf, platform::FullIo().At(0), &got), 7);
  EXPECT_EQ(got, 7u);
  ::close(fd);
}

}  // namespace
