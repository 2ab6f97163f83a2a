#include "platform/full_io.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

std::atomic<int> g_signals{0};
void CountSignal(int) { ++g_signals; }

// SIGUSR1 interrupts a blocked call (no SA_RESTART) for the life of the object.
struct InterruptingSignal {
  struct sigaction old {};
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = CountSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old, nullptr); }
};

// Waits (up to 5 s) until thread tid sleeps in the kernel, as a blocked read or write does.
bool WaitBlocked(pid_t tid) {
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  while (Clock::now() < deadline) {
    std::string stat;
    platform::ReadWholeFile(path, &stat);
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S') {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// Signals thread `thread` (whose kernel id is tid) while it is blocked, and waits until
// the handler has run.
bool InterruptWhileBlocked(pthread_t thread, pid_t tid) {
  if (!WaitBlocked(tid)) return false;
  const int before = g_signals.load();
  pthread_kill(thread, SIGUSR1);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (g_signals.load() == before && Clock::now() < deadline) std::this_thread::yield();
  return g_signals.load() > before;
}

// A signal that interrupts a blocked read or write costs neither bytes nor the call:
// EINTR is retried, in the middle of a buffer as at its start.
TEST(FullIo, ASignalDuringABlockedReadOrWriteIsRetried) {
  InterruptingSignal signal;
  {
    Pipe p;
    std::atomic<pid_t> tid{0};
    ssize_t got = -2;
    char buf[8] = {};
    std::thread reader([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      got = platform::ReadFull(p.fd[0], buf, sizeof buf);
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(InterruptWhileBlocked(reader.native_handle(), tid));
    ASSERT_EQ(::write(p.fd[1], "abcd", 4), 4);
    EXPECT_TRUE(InterruptWhileBlocked(reader.native_handle(), tid));
    ASSERT_EQ(::write(p.fd[1], "efgh", 4), 4);
    reader.join();
    EXPECT_EQ(got, 8);
    EXPECT_EQ(std::string(buf, 8), "abcdefgh");
  }
  {
    Pipe p;
    ASSERT_GE(::fcntl(p.fd[1], F_SETPIPE_SZ, 4096), 0);
    const std::vector<char> data(64 * 1024, 'x');
    std::atomic<pid_t> tid{0};
    ssize_t put = -2;
    std::thread writer([&] {
      tid = static_cast<pid_t>(::syscall(SYS_gettid));
      put = platform::WriteFull(p.fd[1], data.data(), data.size());
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_TRUE(InterruptWhileBlocked(writer.native_handle(), tid));
    std::vector<char> back(data.size());
    EXPECT_EQ(platform::ReadFull(p.fd[0], back.data(), back.size()),
              static_cast<ssize_t>(back.size()));
    writer.join();
    EXPECT_EQ(put, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(back, data);
  }
}

// Short counts: a buffer that arrives in pieces is read whole, and one larger than the
// pipe holds is written whole while the reader drains it in small reads.
TEST(FullIo, PiecesAndShortWritesMakeOneWholeBuffer) {
  Pipe p;
  ASSERT_GE(::fcntl(p.fd[1], F_SETPIPE_SZ, 4096), 0);
  std::vector<char> data(200 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ssize_t put = -2;
  std::thread writer([&] { put = platform::WriteFull(p.fd[1], data.data(), data.size()); });
  std::vector<char> back;
  char piece[1000];
  while (back.size() < data.size()) {
    ssize_t n = ::read(p.fd[0], piece, sizeof piece);
    ASSERT_GT(n, 0);
    back.insert(back.end(), piece, piece + n);
  }
  writer.join();
  EXPECT_EQ(put, static_cast<ssize_t>(data.size()));
  EXPECT_EQ(back, data);

  std::thread dripper([&] {
    for (size_t at = 0; at < 30; at += 3) {
      ASSERT_EQ(::write(p.fd[1], data.data() + at, 3), 3);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::vector<char> whole(30);
  EXPECT_EQ(platform::ReadFull(p.fd[0], whole.data(), whole.size()), 30);
  dripper.join();
  EXPECT_TRUE(std::equal(whole.begin(), whole.end(), data.begin()));
}

// The end of the input: what came before it, then 0; a file read at an offset leaves its
// position alone.
TEST(FullIo, TheEndOfTheInputGivesWhatCameBeforeIt) {
  Pipe p;
  ASSERT_EQ(::write(p.fd[1], "12345", 5), 5);
  p.CloseWrite();
  char buf[10] = {};
  EXPECT_EQ(platform::ReadFull(p.fd[0], buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "12345");
  EXPECT_EQ(platform::ReadFull(p.fd[0], buf, sizeof buf), 0);

  char path[] = "/tmp/full_io_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  ASSERT_EQ(platform::WriteFull(fd, "0123456789", 10), 10);
  ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
  EXPECT_EQ(platform::ReadFull(fd, buf, 4, platform::FullIo().At(6)), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(platform::ReadFull(fd, buf, 10, platform::FullIo().At(8)), 2);
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 2);
  EXPECT_EQ(platform::ReadFull(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "234");
  ::close(fd);
}

// Errors: a deadline that passes, a stop pipe, a closed pipe or peer (EPIPE, never the
// signal on a socket), a descriptor that is none.
TEST(FullIo, ErrorsEndTheCallWithTheirCause) {
  {
    Pipe p;
    char buf[4];
    const auto start = Clock::now();
    EXPECT_EQ(platform::ReadFull(p.fd[0], buf, sizeof buf,
                                 platform::FullIo().Until(start + std::chrono::milliseconds(50))),
              -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));

    Pipe stop;
    ASSERT_EQ(::write(stop.fd[1], "s", 1), 1);
    EXPECT_EQ(platform::ReadFull(p.fd[0], buf, sizeof buf,
                                 platform::FullIo().Until(Clock::now() + std::chrono::seconds(30)).StopOn(stop.fd[0])),
              -1);
    EXPECT_EQ(errno, ECANCELED);
  }
  {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    Pipe p;
    p.CloseRead();
    size_t written = 99;
    EXPECT_EQ(platform::WriteFull(p.fd[1], "abc", 3, {}, &written), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_EQ(written, 0u);
    sigaction(SIGPIPE, &old, nullptr);
  }
  {
    // SIGPIPE at its default would end the process: a socket's write must not raise it.
    struct sigaction dfl {}, old {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ::close(sv[1]);
    EXPECT_EQ(platform::WriteFull(sv[0], "abc", 3, platform::FullIo().Socket()), -1);
    EXPECT_EQ(errno, EPIPE);
    ::close(sv[0]);
    sigaction(SIGPIPE, &old, nullptr);
  }
  char buf[1];
  EXPECT_EQ(platform::ReadFull(-1, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(platform::WriteFull(-1, buf, 1), -1);
  EXPECT_EQ(errno, EBADF);
}

// A datagram to an address goes out whole.
TEST(FullIo, WritesADatagramToAnAddress) {
  int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  socklen_t len = sizeof to;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len), 0);
  EXPECT_EQ(platform::WriteFull(tx, "datagram", 8, platform::FullIo().To(&to)), 8);
  char buf[16] = {};
  EXPECT_EQ(platform::ReadFull(rx, buf, 8), 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  ::close(rx);
  ::close(tx);
}

}  // namespace
