#include "show_socket.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "languages.h"
#include "qt_app.h"
#include "single_instance.h"

namespace {

// Sets (or, given none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<QString> value) : m_name(name) {
    if (const char* old = std::getenv(name)) m_old = std::string(old);
    if (value) {
      ::setenv(name, QFile::encodeName(*value).constData(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name, m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

constexpr uid_t kNobody = 65534;

// Runs the event loop until done() holds or ms pass.
bool Spin(const std::function<bool()>& done, int ms) {
  QDeadlineTimer deadline(ms);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

// A client socket connected to path, or -1.
int Connect(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, bytes.constData(), static_cast<size_t>(bytes.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A second start asking from a thread of its own while the test's thread runs the loop.
class AsyncAsk {
 public:
  AsyncAsk(const QString& path, const tray::ShowRequest& request)
      : m_thread([this, path, request] {
          m_answer = tray::AskRunningCopy(path, request, 10000);
          m_done = true;
        }) {}
  ~AsyncAsk() { m_thread.join(); }
  bool Done() const { return m_done; }
  // Once Done().
  const std::optional<tray::ShowAnswer>& Answer() const { return m_answer; }

 private:
  std::optional<tray::ShowAnswer> m_answer;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

// Asks the listener at path; true when it answered.
bool Ask(const QString& path, const tray::ShowRequest& request) {
  AsyncAsk ask(path, request);
  return Spin([&] { return ask.Done(); }, 15000) && ask.Answer().has_value();
}

TEST(ShowSocketTest, TheSocketLivesInTheUsersRuntimeFolderOrAPrivateFolderOfTheirs) {
  traytest::TestApp();
  QTemporaryDir runtime, temp;
  ASSERT_TRUE(runtime.isValid() && temp.isValid());
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(tray::ShowSocketPath(), runtime.filePath(QStringLiteral("tirvan-show")));
  }
  // Without a runtime folder: a folder of the user's own in the temporary folder, made
  // private.
  ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
  ScopedEnv tmpdir("TMPDIR", temp.path());
  const QString own = temp.filePath(QStringLiteral("tirvan-%1").arg(::getuid()));
  QString error;
  EXPECT_EQ(tray::ShowSocketPath(&error), own + QStringLiteral("/tirvan-show")) << error.toStdString();
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(own).constData(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  tray::ShowListener listener;
  ASSERT_TRUE(listener.Listen(tray::ShowSocketPath()));
  listener.SetHandler([](const tray::ShowRequest&) { return tray::ShowAnswer{tray::ShowOutcome::kShown, 1}; });
  EXPECT_TRUE(Ask(tray::ShowSocketPath(), {}));
}

// A name another user took first, in each way it can be taken: the program uses neither
// its socket nor its lock there, and says why.
struct TakenFolder {
  const char* name;
  bool needsRoot;  // only root can give a folder to another user
  void (*take)(const QByteArray& path);
};

const TakenFolder kTakenFolders[] = {
    {"another_users_folder", true,
     [](const QByteArray& p) {
       ASSERT_EQ(::mkdir(p.constData(), 0700), 0);
       ASSERT_EQ(::chown(p.constData(), kNobody, kNobody), 0);
     }},
    {"folder_open_to_all", false,
     [](const QByteArray& p) {
       ASSERT_EQ(::mkdir(p.constData(), 0700), 0);
       ASSERT_EQ(::chmod(p.constData(), 01777), 0);
     }},
    {"link_to_elsewhere", false, [](const QByteArray& p) { ASSERT_EQ(::symlink("/tmp", p.constData()), 0); }},
    {"plain_file", false,
     [](const QByteArray& p) { ASSERT_TRUE(QFile(QFile::decodeName(p)).open(QIODevice::WriteOnly)); }},
};

TEST(ShowSocketTest, AFolderNameTakenByAnotherUserIsNeverUsed) {
  traytest::TestApp();
  for (const TakenFolder& c : kTakenFolders) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::getuid() != 0) continue;
    QTemporaryDir temp;
    ASSERT_TRUE(temp.isValid());
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv tmpdir("TMPDIR", temp.path());
    const QString folder = temp.filePath(QStringLiteral("tirvan-%1").arg(::getuid()));
    ASSERT_NO_FATAL_FAILURE(c.take(QFile::encodeName(folder)));
    QString error;
    EXPECT_EQ(tray::ShowSocketPath(&error), QString());
    EXPECT_TRUE(error.contains(folder)) << error.toStdString();
    tray::SingleInstance lock;
    EXPECT_EQ(lock.outcome(), tray::SingleInstance::Outcome::kNoLock);
    EXPECT_TRUE(lock.error().contains(QStringLiteral("not used"))) << lock.error().toStdString();
  }
  // A runtime folder that others may write to is refused as well.
  QTemporaryDir open;
  ASSERT_TRUE(open.isValid());
  ::chmod(QFile::encodeName(open.path()).constData(), 0777);
  ScopedEnv xdg("XDG_RUNTIME_DIR", open.path());
  EXPECT_EQ(tray::ShowSocketPath(), QString());
}

// A listener of another user at the path is not asked: the second start does not take it
// for the first.
TEST(ShowSocketTest, AListenerOfAnotherUserIsNotAsked) {
  traytest::TestApp();
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ::chmod(QFile::encodeName(dir.path()).constData(), 0777);
  const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("show")));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.constData(), static_cast<size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) ::_exit(3);
    ::chmod(path.constData(), 0777);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) ::_exit(4);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(pid, 0);
  ::close(ready[1]);
  char c = 0;
  const bool listening = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  EXPECT_TRUE(listening);
  if (listening) {
    EXPECT_FALSE(tray::AskRunningCopy(QFile::decodeName(path), {}, 2000));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Each copy that asks gets the handler's answer to its own request, also one that connects
// before the listener exists or before the handler is set (a copy that is still starting);
// a request that never comes,
// a line that is no request, one too long, and a copy that stopped waiting before its
// request was read are dropped and logged, the handler not asked, while the others are
// answered.
TEST(ShowSocketTest, EachRequestGetsItsAnswerAndBadOnesAreDropped) {
  traytest::TestApp();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath(QStringLiteral("show"));
  EXPECT_FALSE(tray::AskRunningCopy(path, {}, 300));  // nobody listens

  // Whatever a copy that ended left at the path is replaced.
  QFile(path).open(QIODevice::WriteOnly);
  tray::ShowListener listener;
  listener.requestWaitMs = 300;
  std::vector<bool> asked;
  // One copy asks before the listener listens, and waits for it.
  AsyncAsk early(path, {true});
  QThread::msleep(150);
  ASSERT_TRUE(listener.Listen(path));
  AsyncAsk plain(path, {false});
  // Bad copies beside them: silent, garbage, too long, and one that leaves at once.
  std::vector<int> bad;
  for (const QByteArray& sent : {QByteArray(), QByteArray("hello\n"), QByteArray(200, 'x'), QByteArray("show\n")}) {
    const int fd = Connect(path);
    ASSERT_GE(fd, 0);
    if (!sent.isEmpty()) {
      ASSERT_EQ(::send(fd, sent.constData(), static_cast<size_t>(sent.size()), MSG_NOSIGNAL), sent.size());
    }
    if (sent == "show\n") {
      ::close(fd);  // gave up before the listener read it
    } else {
      bad.push_back(fd);
    }
  }
  // Until the program's window exists (the handler), they wait.
  EXPECT_FALSE(Spin([&] { return early.Done() || plain.Done(); }, 300));
  listener.SetHandler([&](const tray::ShowRequest& r) {
    asked.push_back(r.canNotify);
    return tray::ShowAnswer{r.canNotify ? tray::ShowOutcome::kInTray : tray::ShowOutcome::kShown,
                            tray::kLanguageChineseTrad};
  });
  ASSERT_TRUE(Spin([&] { return early.Done() && plain.Done() && asked.size() == 2; }, 10000));
  ASSERT_TRUE(early.Answer() && plain.Answer());
  EXPECT_EQ(early.Answer()->outcome, tray::ShowOutcome::kInTray);
  EXPECT_EQ(plain.Answer()->outcome, tray::ShowOutcome::kShown);
  EXPECT_EQ(plain.Answer()->language, tray::kLanguageChineseTrad);
  // Every bad copy is closed without an answer, the silent one at its deadline.
  for (int fd : bad) {
    char c = 0;
    EXPECT_TRUE(Spin([&] { return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0; }, 10000)) << fd;
    ::close(fd);
  }
  EXPECT_EQ(asked.size(), 2u);
  // And the listener still answers.
  EXPECT_TRUE(Ask(path, {}));
}

TEST(ShowSocketTest, RefusesAPathTooLongForASocket) {
  traytest::TestApp();
  const QString path = QStringLiteral("/tmp/") + QString(200, QLatin1Char('x'));
  tray::ShowListener listener;
  EXPECT_FALSE(listener.Listen(path));
  EXPECT_FALSE(tray::AskRunningCopy(path, {}, 300));
}

}  // namespace
