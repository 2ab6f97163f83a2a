// The tirvan-central program as a script runs it.
#include <gtest/gtest.h>
#include <json/json.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "central/account_store.h"
#include "central_fixture.h"
#include "contract/opcodes.h"
#include "comm/server_exchange.h"
#include "platform/net.h"
#include "support/temp_dir.h"

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

// Starts the program with args and the environment's entries ("NAME=VALUE") added to
// this one's; input goes to its standard input.
Child Spawn(const std::vector<std::string>& args, const std::string& input = "",
            const std::vector<std::string>& env = {}) {
  // Everything the child needs is prepared before the fork.
  std::string bin = TIRVAN_CENTRAL_BIN;
  std::vector<std::string> copy = args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envCopy = env;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 2);
    ::close(in[1]);
    ::close(out[0]);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return Child{pid, out[0]};
}

// Reads one line of the child's output, waiting at most timeoutMs.
std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

int Wait(const Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the program to its end: exit code and all of its output.
std::pair<int, std::string> RunProgram(const std::vector<std::string>& args, const std::string& input = "") {
  Child c = Spawn(args, input);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(c.out, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return {Wait(c), text};
}

TEST(CentralProgram, ManagesAccounts) {
  support::TempDir dir;
  std::string db = dir.Sub("accounts.db");
  EXPECT_EQ(RunProgram({"account", "add", "--db", db, "demo@example.com", "--password", "demo"}).first, 0);
  EXPECT_EQ(RunProgram({"account", "add", "--db", db, "hash@example.com", "--hash", "abcdefghij"}).first, 0);
  EXPECT_EQ(RunProgram({"account", "add", "--db", db, "stdin@example.com"}, "pw-from-stdin\n").first, 0);
  auto listed = RunProgram({"account", "list", "--db", db});
  EXPECT_EQ(listed.first, 0);
  EXPECT_EQ(listed.second, "demo@example.com\nhash@example.com\nstdin@example.com\n");

  // Refusals: a password the tray would not hash, both forms, no account, no store.
  EXPECT_EQ(RunProgram({"account", "add", "--db", db, "x@example.com", "--password",
                 "seventeen-chars!!"}).first,
            2);
  EXPECT_EQ(RunProgram({"account", "add", "--db", db, "x@example.com", "--password", "a", "--hash", "b"})
                .first,
            2);
  EXPECT_EQ(RunProgram({"account", "remove", "--db", db, "nobody@example.com"}).first, 1);
  EXPECT_EQ(RunProgram({"account", "list"}).first, 2);
  EXPECT_EQ(RunProgram({"account", "remove", "--db", db, "hash@example.com"}).first, 0);
  EXPECT_EQ(RunProgram({"account", "list", "--db", db}).second, "demo@example.com\nstdin@example.com\n");
  EXPECT_EQ(RunProgram({"--bogus"}).first, 2);
}

TEST(CentralProgram, ServesAndStopsOnSigterm) {
  support::TempDir dir;
  std::string db = dir.Sub("accounts.db");
  std::string state = dir.Sub("state.json");
  ASSERT_EQ(RunProgram({"account", "add", "--db", db, "demo@example.com", "--password", "demo"}).first, 0);

  Child c = Spawn({"--db", db, "--listen", "127.0.0.1:0", "--state", state});
  std::string line = ReadLine(c.out, 5000);
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  ASSERT_NE(port, 0);

  std::vector<uint8_t> payload(132);
  wire::PutText(payload.data(), 32, "demo@example.com");
  wire::PutText(payload.data() + 32, 32, central::HashPassword("demo"));
  payload[64] = 2;
  ServerMsgHead head{202, 6, SV_LOG_ON, "00-11-22-33-44-55"};
  ServerReplyHead answer;
  std::vector<uint8_t> answerPayload;
  ASSERT_EQ(RequestServer(head, ServerAddress{port, "127.0.0.1"}, payload.data(), 132, &answer,
                          &answerPayload),
            0);
  EXPECT_EQ(answer.result, 0);
  std::string logLine = ReadLine(c.out, 2000);  // the start, then the request
  if (logLine.find("SV_LOG_ON") == std::string::npos) logLine = ReadLine(c.out, 2000);
  EXPECT_NE(logLine.find("SV_LOG_ON station=00-11-22-33-44-55 email=demo@example.com psw=***"),
            std::string::npos)
      << logLine;

  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
  std::ifstream in(state);
  Json::Value root;
  Json::CharReaderBuilder rb;
  std::string errs;
  ASSERT_TRUE(Json::parseFromStream(rb, in, &root, &errs)) << errs;
  ASSERT_EQ(root["stations"].size(), 1u);
  EXPECT_EQ(root["stations"][0]["station"].asString(), "00-11-22-33-44-55");
  EXPECT_TRUE(root["stations"][0]["loggedOn"].asBool());
}

// True when the peer closes fd within timeoutMs.
bool PeerClosesWithin(int fd, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) <= 0) return true;
  }
  return false;
}

TEST(CentralProgram, TakesTheConnectionLimitsFromItsOptions) {
  support::TempDir dir;
  Child c = Spawn({"--db", dir.Sub("accounts.db"), "--listen", "127.0.0.1:0",
                   "--max-connections-per-address", "2", "--frame-timeout", "300"});
  std::string line = ReadLine(c.out, 5000);
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));

  int first = platform::ConnectTcp("127.0.0.1", port, 1000);
  int second = platform::ConnectTcp("127.0.0.1", port, 1000);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // An answer on the second proves both are taken in.
  uint8_t beat[70];
  ServerMsgHead{70, 6, SV_HEART_BEAT, "00-11-22-33-44-55"}.Encode(beat);
  ASSERT_EQ(platform::SendAll(second, beat, sizeof beat), 0);
  platform::SetSocketTimeouts(second, 3000);
  uint8_t answer[8];
  ASSERT_EQ(platform::RecvAll(second, answer, sizeof answer), 0);

  int third = platform::ConnectTcp("127.0.0.1", port, 1000);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(PeerClosesWithin(third, 3000));  // a third from the same address
  ASSERT_EQ(platform::SendAll(first, beat, 30), 0);  // part of a frame, never the rest
  EXPECT_TRUE(PeerClosesWithin(first, 5000));
  EXPECT_FALSE(PeerClosesWithin(second, 100));
  for (int fd : {first, second, third}) ::close(fd);
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(Wait(c), 0);
}

TEST(CentralProgram, RefusesToStartWithoutAStore) {
  EXPECT_EQ(RunProgram({"--listen", "127.0.0.1:0"}).first, 2);
  support::TempDir dir;
  EXPECT_EQ(RunProgram({"--db", dir.path(), "--listen", "127.0.0.1:0"}).first, 1);
  EXPECT_EQ(RunProgram({"--db", dir.Sub("a.db"), "--listen", "127.0.0.1:99999"}).first, 2);
}

// ---- Hostile clients against the program

using central_test::Bytes;
using central_test::ConnectFromTo;
using central_test::DiskPayload;
using central_test::Exchange;
using central_test::LogOnPayload;

constexpr const char* kDemo = "demo@example.com";

// The program serving on a port the system picks, its log in dir/central.log.
class Running {
 public:
  Running(const support::TempDir& dir, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"--db", dir.Sub("accounts.db"), "--listen", "127.0.0.1:0",
                                 "--log", dir.Sub("central.log")};
    all.insert(all.end(), args.begin(), args.end());
    m_child = Spawn(all, "", env);
    std::string line = ReadLine(m_child.out, 10000);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) == 0) port = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
  }
  ~Running() { Stop(); }
  // SIGTERM; its exit status.
  int Stop() {
    if (m_child.pid < 0) return -1;
    ::kill(m_child.pid, SIGTERM);
    int rc = Wait(m_child);
    m_child.pid = -1;
    return rc;
  }
  pid_t pid() const { return m_child.pid; }
  // The next line of its standard output, or "" after timeoutMs.
  std::string ReadOutput(int timeoutMs) { return ReadLine(m_child.out, timeoutMs); }
  // SIGKILL, at once.
  void Kill() {
    if (m_child.pid < 0) return;
    ::kill(m_child.pid, SIGKILL);
    Wait(m_child);
    m_child.pid = -1;
  }
  // Resident memory in KiB, or -1.
  long RssKiB() const {
    std::ifstream in("/proc/" + std::to_string(m_child.pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
  }

  uint16_t port = 0;

 private:
  Child m_child;
};

bool AddDemoAccount(const support::TempDir& dir) {
  return RunProgram({"account", "add", "--db", dir.Sub("accounts.db"), kDemo, "--password", "demo"})
             .first == 0;
}

Json::Value ReadJson(const std::string& path) {
  std::ifstream in(path);
  Json::Value root;
  Json::CharReaderBuilder rb;
  std::string errs;
  if (!Json::parseFromStream(rb, in, &root, &errs)) ADD_FAILURE() << path << ": " << errs;
  return root;
}

// Well-formed disk reports of the largest size for station ids that never log on, all
// from one connection: what waits for their logon stays within its bound instead of
// growing with every report.
TEST(CentralProgram, ReportsOfStationsThatNeverLogOnDoNotGrowItsMemory) {
  support::TempDir dir;
#if defined(__SANITIZE_ADDRESS__)
  // Under the address sanitizer freed memory waits in a quarantine instead of being
  // reused; without one the resident memory tells what the server holds.
  const char* had = std::getenv("ASAN_OPTIONS");
  const std::string before = had != nullptr ? had : "";
  ::setenv("ASAN_OPTIONS",
           (before + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
  Running central(dir, {});
  ::setenv("ASAN_OPTIONS", before.c_str(), 1);
#else
  Running central(dir, {});
#endif
  ASSERT_NE(central.port, 0);
  std::vector<std::pair<std::string, uint32_t>> volumes;
  for (int i = 0; i < 221; ++i) volumes.emplace_back(std::string(250, static_cast<char>('a' + i % 26)), 1);
  const Bytes full = DiskPayload(volumes);
  ASSERT_EQ(full.size() + 70, 65486u);

  int fd = ConnectFromTo("127.0.0.1", central.port);
  ASSERT_GE(fd, 0);
  // A few first, so the memory the server takes for any work is counted in the base.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Exchange(fd, SV_SET_DISK_INFO, full, "W-" + std::to_string(i)), 0x1002);
  const long base = central.RssKiB();
  ASSERT_GT(base, 0);
  for (int i = 0; i < 600; ++i)
    ASSERT_EQ(Exchange(fd, SV_SET_DISK_INFO, full, "P-" + std::to_string(i)), 0x1002) << i;
  ::close(fd);
  // Kept whole, these would take over 25 MiB.
  EXPECT_LT(central.RssKiB() - base, 10 * 1024) << base;
  EXPECT_EQ(central.Stop(), 0);
}

// One account with 1,000 PCs, each reporting 221 volumes: the state file grows to tens
// of megabytes and is rewritten as they report, while another PC's heartbeats are still
// answered at once; the file holds every PC afterwards.
TEST(CentralProgram, AnswersHeartbeatsPromptlyWhileAnAccountsManyStationsReport) {
  support::TempDir dir;
  ASSERT_TRUE(AddDemoAccount(dir));
  const std::string state = dir.Sub("state.json");
  Running central(dir, {"--state", state, "--max-stations-per-account", "1000", "--max-volumes", "221"});
  ASSERT_NE(central.port, 0);
  const std::string hash = central::HashPassword("demo");
  constexpr int kStations = 1000;

  int pc = ConnectFromTo("127.0.0.1", central.port);
  ASSERT_GE(pc, 0);
  ASSERT_EQ(Exchange(pc, SV_LOG_ON, LogOnPayload("other@example.com", "x", "Linux", "HB"), "HB"),
            0x1000);
  ASSERT_EQ(RunProgram({"account", "add", "--db", dir.Sub("accounts.db"), "other@example.com",
                        "--password", "other"}).first, 0);
  ASSERT_EQ(Exchange(pc, SV_LOG_ON, LogOnPayload("other@example.com", central::HashPassword("other"),
                                                 "Linux", "HB"), "HB"),
            0);

  std::atomic<bool> reported{false};
  std::atomic<int> failures{0};
  std::thread reporter([&] {
    int fd = ConnectFromTo("127.0.0.2", central.port);
    std::vector<std::pair<std::string, uint32_t>> volumes;
    for (int v = 0; v < 221; ++v) volumes.emplace_back("/volume/" + std::to_string(v), 1000u + v);
    const Bytes disks = DiskPayload(volumes);
    for (int i = 0; i < kStations && fd >= 0; ++i) {
      const std::string id = "P-" + std::to_string(i);
      if (Exchange(fd, SV_LOG_ON, LogOnPayload(kDemo, hash, "Linux", id), id, 30000) != 0 ||
          Exchange(fd, SV_SET_DISK_INFO, disks, id, 30000) != 0)
        ++failures;
    }
    if (fd < 0) ++failures;
    ::close(fd);
    reported = true;
  });

  // A heartbeat every 20 ms while they report, and 50 more after.
  int beats = 0, answered = 0, after = 0;
  long long worstMs = 0;
  while (!reported || after++ < 50) {
    auto start = std::chrono::steady_clock::now();
    int result = Exchange(pc, SV_HEART_BEAT, {}, "HB", 30000);
    long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start).count();
    ++beats;
    if (result == 0) ++answered;
    worstMs = std::max(worstMs, ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reporter.join();
  ::close(pc);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(answered, beats);
  // Generous for a loaded machine (they take milliseconds); a rewrite of the whole file on
  // the loop would hold them for over a second.
  EXPECT_LT(worstMs, 1000) << beats << " heartbeats";
  std::printf("%d heartbeats, the slowest answered in %lld ms\n", beats, worstMs);

  ASSERT_EQ(central.Stop(), 0);
  Json::Value root = ReadJson(state);
  ASSERT_EQ(root["stations"].size(), static_cast<unsigned>(kStations + 1));
  for (const Json::Value& s : root["stations"]) {
    if (s["station"].asString() == "HB") {
      EXPECT_GT(s["lastHeartBeat"].asInt64(), 0);
      continue;
    }
    ASSERT_EQ(s["disks"]["volumes"].size(), 221u) << s["station"].asString();
    EXPECT_EQ(s["disks"]["volumes"][220]["drive"].asString(), "/volume/220");
    EXPECT_EQ(s["disks"]["volumes"][220]["freeMiB"].asUInt(), 1220u);
    EXPECT_EQ(s["email"].asString(), kDemo);
  }
}

// One connection without an account sends the same heartbeat 20,000 times: the log
// counts the repeats instead of writing each, and the count is exact. Then many distinct
// lines: the file is renamed aside at its size, and only the newest renamed file stays.
TEST(CentralProgram, ItsLogCountsRepeatsAndStaysWithinItsSize) {
  support::TempDir dir;
  const std::string log = dir.Sub("central.log");
  constexpr int kBeats = 20000;
  constexpr int kSize = 200000;
  Running central(dir, {"--log-size", std::to_string(kSize), "--log-files", "1"});
  ASSERT_NE(central.port, 0);
  int fd = ConnectFromTo("127.0.0.1", central.port);
  ASSERT_GE(fd, 0);
  const Bytes beat = central_test::FrameBytes(SV_HEART_BEAT, {}, "00-11-22-33-44-55");
  for (int sent = 0; sent < kBeats; sent += 100) {
    Bytes batch;
    for (int i = 0; i < 100; ++i) batch.insert(batch.end(), beat.begin(), beat.end());
    ASSERT_EQ(platform::SendAll(fd, batch.data(), batch.size()), 0);
    for (int i = 0; i < 100; ++i) {
      ServerReplyHead answer;
      ASSERT_TRUE(central_test::ReadAnswer(fd, &answer, 10000)) << sent + i;
      ASSERT_EQ(answer.result, 0x1002);
    }
  }
  // Each line of the station is the line itself or the count of its repeats; the last
  // count comes once its window has passed and another line follows.
  const std::regex count(R"(\((\d+) more times\)$)");
  auto tally = [&] {
    std::ifstream in(log);
    std::string line;
    long long n = 0;
    int lines = 0;
    while (std::getline(in, line)) {
      if (line.find("station=00-11-22-33-44-55") == std::string::npos) continue;
      ++lines;
      std::smatch m;
      n += std::regex_search(line, m, count) ? std::stoll(m[1]) : 1;
    }
    return std::make_pair(n, lines);
  };
  std::pair<long long, int> seen;
  ASSERT_TRUE(central_test::WaitFor([&] {
    Exchange(fd, SV_HEART_BEAT, {}, "AA-AA-AA-AA-AA-AA");
    seen = tally();
    return seen.first == kBeats;
  }, 15000)) << seen.first;
  EXPECT_LT(seen.second, 200);  // about one line a second, not one a request

  // Distinct lines, ten times the size in all.
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(Exchange(fd, SV_HEART_BEAT, {}, "D-" + std::to_string(i)), 0x1002) << i;
  ::close(fd);
  EXPECT_EQ(central.Stop(), 0);
  std::vector<std::string> files;
  uintmax_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.rfind("central.log", 0) != 0) continue;
    files.push_back(name);
    total += e.file_size();
  }
  EXPECT_EQ(files.size(), 2u);  // the log and one renamed aside
  EXPECT_LE(total, 2u * kSize + 4096);
  // The newest lines are there.
  std::ifstream last(log);
  std::string text((std::istreambuf_iterator<char>(last)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("station=D-19999"), std::string::npos);
}

// The state file is replaced whole: the program killed (SIGKILL) before any step of a
// rewrite leaves the previous state or the new one, never a short or empty file; from the
// rename on it is the new one.
TEST(CentralProgram, AStateWriteKilledAtAnyStepLeavesAWholeState) {
  const char* const steps[] = {"open", "write", "write-rest", "fsync", "rename", "fsync-folder",
                               "done"};
  const std::string hash = central::HashPassword("demo");
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    support::TempDir dir;
    ASSERT_TRUE(AddDemoAccount(dir));
    const std::string state = dir.Sub("state.json");
    Running central(dir, {"--state", state},
                    {std::string("TIRVAN_CENTRAL_STATE_STOP=") + step + ":2"});
    ASSERT_NE(central.port, 0);
    int fd = ConnectFromTo("127.0.0.1", central.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(Exchange(fd, SV_LOG_ON, LogOnPayload(kDemo, hash, "Linux", "A-OLD"), "A-OLD"), 0);
    ASSERT_TRUE(central_test::WaitFor([&] {
      std::ifstream in(state);
      return in.good() && ReadJson(state)["stations"].size() == 1u;
    }, 10000));
    ASSERT_EQ(Exchange(fd, SV_LOG_ON, LogOnPayload(kDemo, hash, "Linux", "B-NEW"), "B-NEW"), 0);
    ::close(fd);
    ASSERT_EQ(central.ReadOutput(10000), std::string("state write 2 stopped before ") + step);
    central.Kill();

    Json::Value root = ReadJson(state);
    const bool renamed = std::string(step) == "fsync-folder" || std::string(step) == "done";
    ASSERT_EQ(root["stations"].size(), renamed ? 2u : 1u);
    EXPECT_EQ(root["stations"][0]["station"].asString(), "A-OLD");
  }
}

// What an account may bind, against the program with --max-stations-per-account 2: its
// bindings count, live or not; a logoff keeps a binding; a new station releases the
// account's own binding heard from longest ago without a live session, never another
// account's, or is refused and binds nothing. One account that logs ten station ids on and
// off in turn keeps two, so their owners get at least eight at once; so do owners of
// stations that a file of an earlier server bound to one account beyond its number.
TEST(CentralProgram, AnAccountBindsNoMoreStationsThanItMayHold) {
  support::TempDir dir;
  const std::string db = dir.Sub("accounts.db");
  const std::string thief = "thief@example.com";
  auto owner = [](int i) { return "owner" + std::to_string(i) + "@example.com"; };
  const std::string hash = central::HashPassword("pw");
  {
    central::AccountStore store;
    std::string error;
    ASSERT_TRUE(store.Open(db, &error)) << error;
    ASSERT_TRUE(store.Add(thief, hash, &error)) << error;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(store.Add(owner(i), hash, &error)) << error;
    for (const char* email : {"home@example.com", "other@example.com"})
      ASSERT_TRUE(store.Add(email, hash, &error)) << error;
  }
  // A file of an earlier server: the table without its index, ten stations of one account.
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &file), SQLITE_OK);
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  std::string sql =
      "CREATE TABLE station_bindings (station TEXT PRIMARY KEY NOT NULL, email TEXT NOT NULL,"
      " address TEXT NOT NULL, heard INTEGER NOT NULL);";
  for (int i = 0; i < 10; ++i) {
    sql += "INSERT INTO station_bindings VALUES ('OLD-" + std::to_string(i) + "', '" + thief +
           "', '127.0.0.2', " + std::to_string(nowMs - 60000 + i) + ");";
  }
  ASSERT_EQ(sqlite3_exec(file, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(file);

  Running central(dir, {"--max-stations-per-account", "2"});
  ASSERT_NE(central.port, 0);
  auto request = [&](const char* from, uint16_t command, const Bytes& payload,
                     const std::string& id) {
    int fd = ConnectFromTo(from, central.port);
    const int result = fd < 0 ? -1 : Exchange(fd, command, payload, id);
    if (fd >= 0) ::close(fd);
    return result;
  };
  auto logOn = [&](const char* from, const std::string& email, const std::string& id) {
    return request(from, SV_LOG_ON, LogOnPayload(email, hash, "Linux", id), id);
  };
  auto logOff = [&](const char* from, const std::string& email, const std::string& id) {
    return request(from, SV_LOG_OUT, central_test::AccountPayload(email, hash), id);
  };
  // Each owner logs its own station on from its own address: how many get it.
  auto ownersGet = [&](const std::string& prefix, const std::vector<int>& which) {
    int got = 0;
    for (int i : which) got += logOn("127.0.0.1", owner(i), prefix + std::to_string(i)) == 0;
    return got;
  };
  const std::vector<int> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};

  EXPECT_EQ(ownersGet("OLD-", all), 8);  // the two heard from last stay bound

  for (int i = 0; i < 10; ++i) {
    const std::string id = "PC-" + std::to_string(i);
    ASSERT_EQ(logOn("127.0.0.2", thief, id), 0) << id;
    ASSERT_EQ(logOff("127.0.0.2", thief, id), 0) << id;
  }
  EXPECT_GE(ownersGet("PC-", all), 8);
  // The thief's two new stations release its last two, not the owners' stations.
  ASSERT_EQ(logOn("127.0.0.2", thief, "NEW-1"), 0);
  ASSERT_EQ(logOn("127.0.0.2", thief, "NEW-2"), 0);
  EXPECT_EQ(ownersGet("PC-", {8, 9}), 2);
  EXPECT_EQ(ownersGet("OLD-", {8, 9}), 2);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(logOn("127.0.0.2", thief, "PC-" + std::to_string(i)), 0x100D) << i;
  }
  // With both its stations live, a third is refused and binds nothing.
  EXPECT_EQ(logOn("127.0.0.2", thief, "NEW-3"), 0x1005);
  const std::string other = "other@example.com";
  EXPECT_EQ(logOn("127.0.0.4", other, "NEW-3"), 0);

  // A user's two PCs: a logoff keeps the binding; a new PC replaces the one heard from
  // longest ago without a live session.
  const std::string home = "home@example.com";
  ASSERT_EQ(logOn("127.0.0.3", home, "HOME-1"), 0);
  ASSERT_EQ(logOn("127.0.0.3", home, "HOME-2"), 0);
  ASSERT_EQ(logOff("127.0.0.3", home, "HOME-1"), 0);
  EXPECT_EQ(logOn("127.0.0.4", other, "HOME-1"), 0x100D);
  EXPECT_EQ(logOn("127.0.0.3", home, "HOME-3"), 0);
  EXPECT_EQ(logOn("127.0.0.4", other, "HOME-1"), 0);
  EXPECT_EQ(logOn("127.0.0.4", other, "HOME-2"), 0x100D);

  ASSERT_EQ(central.Stop(), 0);
  ASSERT_EQ(sqlite3_open(db.c_str(), &file), SQLITE_OK);
  for (const std::string& email : {thief, home}) {
    sqlite3_stmt* count = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(file, "SELECT COUNT(*) FROM station_bindings WHERE email = ?1",
                                 -1, &count, nullptr), SQLITE_OK);
    sqlite3_bind_text(count, 1, email.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(count, 0), 2) << email;
    sqlite3_finalize(count);
  }
  sqlite3_close(file);
}

}  // namespace
