// tirvan-central-bench: how promptly tirvan-central answers a PC's heartbeat while one
// account's many PCs report their disks (each change of a PC rewrites the server's state
// file, tens of megabytes with that many volumes), against the same heartbeats with
// nothing else going on. It starts the given tirvan-central with a state file in a
// scratch folder, measures the idle heartbeats, then logs the account's PCs on, has each
// report its volumes, and keeps them reporting (one connection, request after request)
// while the heartbeats are measured again. Every heartbeat must be answered 0.
//
//   tirvan-central-bench CENTRAL [STATIONS [VOLUMES [SAMPLES]]]
//   (defaults 1000, 221, 2000)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "contract/opcodes.h"
#include "contract/wire.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tirvan-central-bench: %s\n", why.c_str());
  std::exit(1);
}

int Run(const std::vector<std::string>& argv, int outFd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (outFd >= 0) ::dup2(outFd, 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

int Exchange(int fd, uint16_t command, const Bytes& payload, const std::string& station) {
  Bytes frame(70 + payload.size());
  ServerMsgHead{static_cast<uint16_t>(frame.size()), 6, command, station}.Encode(frame.data());
  std::copy(payload.begin(), payload.end(), frame.begin() + 70);
  uint8_t answer[8];
  if (platform::SendAll(fd, frame.data(), frame.size()) != 0 ||
      platform::RecvAll(fd, answer, sizeof answer) != 0)
    return -1;
  return ServerReplyHead::Decode(answer).result;
}

Bytes LogOnPayload(const std::string& email, const std::string& hash, const std::string& station) {
  Bytes b(132);
  wire::PutText(b.data(), 32, email);
  wire::PutText(b.data() + 32, 32, hash);
  b[64] = 2;
  wire::PutText(b.data() + 68, 32, "Linux");
  wire::PutText(b.data() + 100, 32, station);
  return b;
}

Bytes DiskPayload(int volumes, const std::string& station, uint32_t seed) {
  Bytes b;
  for (int v = 0; v < volumes; ++v) {
    Bytes r(296);
    wire::PutU16(r.data(), 2);
    wire::PutU32(r.data() + 4, seed + static_cast<uint32_t>(v));
    wire::PutText(r.data() + 8, 32, station);
    wire::PutText(r.data() + 40, 256, "/volume/" + std::to_string(v));
    b.insert(b.end(), r.begin(), r.end());
  }
  return b;
}

int Connect(uint16_t port) {
  int fd = platform::ConnectTcp("127.0.0.1", port, 5000);
  if (fd < 0) Die("cannot connect to the server");
  platform::SetSocketTimeouts(fd, 30000);
  return fd;
}

// samples heartbeats of station on fd, one every 2 ms; their answer times in ms.
std::vector<double> Heartbeats(int fd, const std::string& station, int samples) {
  std::vector<double> ms;
  for (int i = 0; i < samples; ++i) {
    auto t0 = Clock::now();
    if (Exchange(fd, SV_HEART_BEAT, {}, station) != 0) Die("a heartbeat was not answered 0");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) Die("usage: tirvan-central-bench CENTRAL [STATIONS [VOLUMES [SAMPLES]]]");
  const std::string central = argv[1];
  const int stations = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int volumes = argc > 3 ? std::atoi(argv[3]) : 221;
  const int samples = argc > 4 ? std::atoi(argv[4]) : 2000;
  if (stations < 1 || volumes < 1 || volumes > 221 || samples < 100) Die("bad arguments");

  char dirTemplate[] = "/tmp/tirvan-central-bench.XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) Die("mkdtemp failed");
  const std::string dir = dirTemplate;
  const std::string db = dir + "/central.db", state = dir + "/state.json";
  const std::string email = "bench@tirvan.test";
  int status = 0;
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t add = Run({central, "account", "add", "--db", db, email, "--hash", "bench-hash"}, devnull);
  if (devnull >= 0) ::close(devnull);
  if (::waitpid(add, &status, 0) != add || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    Die("account add failed");

  int out[2];
  if (::pipe(out) != 0) Die("pipe failed");
  pid_t server = Run({central, "--db", db, "--listen", "127.0.0.1:0", "--state", state, "--log",
                      dir + "/central.log", "--max-stations-per-account",
                      std::to_string(stations + 1), "--max-volumes", std::to_string(volumes)},
                     out[1]);
  ::close(out[1]);
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  const std::string prefix = "listening on 127.0.0.1:";
  if (line.rfind(prefix, 0) != 0) Die("the server did not start: " + line);
  const uint16_t port = static_cast<uint16_t>(std::atoi(line.c_str() + prefix.size()));

  int pc = Connect(port);
  if (Exchange(pc, SV_LOG_ON, LogOnPayload(email, "bench-hash", "HB"), "HB") != 0)
    Die("the heartbeat PC's logon failed");
  std::vector<double> idle = Heartbeats(pc, "HB", samples);

  // The account's PCs log on and report, then go on reporting until the heartbeats are
  // measured.
  std::atomic<bool> stop{false};
  std::atomic<bool> firstPass{false};
  std::atomic<long> reports{0};
  std::thread reporter([&] {
    int fd = Connect(port);
    for (int i = 0; i < stations; ++i) {
      const std::string id = "P-" + std::to_string(i);
      if (Exchange(fd, SV_LOG_ON, LogOnPayload(email, "bench-hash", id), id) != 0)
        Die("a PC's logon failed");
    }
    for (uint32_t round = 0; !stop; ++round) {
      for (int i = 0; i < stations && !stop; ++i) {
        const std::string id = "P-" + std::to_string(i);
        if (Exchange(fd, SV_SET_DISK_INFO, DiskPayload(volumes, id, round * 1000), id) != 0)
          Die("a disk report failed");
        ++reports;
      }
      firstPass = true;
    }
    ::close(fd);
  });
  // The first pass makes the file big; the heartbeats are measured from then on.
  while (!firstPass) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> loaded = Heartbeats(pc, "HB", samples);
  stop = true;
  reporter.join();
  ::close(pc);

  struct stat st {};
  const double stateMib = ::stat(state.c_str(), &st) == 0 ? st.st_size / 1048576.0 : 0;
  const double cpu = bench::CpuSeconds(server);
  ::kill(server, SIGTERM);
  ::waitpid(server, &status, 0);
  std::printf("# %d PCs of one account, %d volumes each; %ld disk reports\n", stations, volumes,
              reports.load());
  bench::PrintLatency("heartbeat_idle_ms", idle);
  bench::PrintLatency("heartbeat_reporting_ms", loaded);
  bench::PrintStat("state_file_mib", {stateMib}, 1);
  bench::PrintStat("server_cpu_s", {cpu}, 1);
  std::string rm = "rm -rf '" + dir + "'";
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
