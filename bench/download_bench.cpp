// tirvan-download-bench: downloads one file over loopback from a running TirvanClient
// and from a static HTTP server in alternating rounds, checking every byte received
// against the file, and prints each round's throughput, their ratios, the processor time
// per GiB, the service's peak memory, the latency of folder listings made on a second
// connection meanwhile, and then the aggregate throughput of several downloads at once
// from each server, with the service's memory and its busiest thread's load meanwhile. download_bench.sh sets the scene and runs it.
//
// The processor time of a download is the server's (all its threads, from /proc) plus
// the receiver's (the thread of this program that receives and checks it) plus the
// machine's interrupt time meanwhile (/proc/stat): on loopback the kernel does the
// receive side's work in whichever of the two processes it runs in at the time, and
// where it keeps soft-interrupt time apart, in neither; so any one share alone moves with
// the load while their sum does not. The interrupt time is the whole machine's, other
// programs' included, which a quiet machine keeps small. Each share is printed on its
// own as well.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"
#include "contract/opcodes.h"
#include "contract/wire.h"
#include "device/device_client.h"
#include "platform/net.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::CpuSeconds;
using bench::StatusKiB;

struct Args {
  uint16_t tirvanPort = 0;
  int tirvanPid = 0;
  int httpPid = 0;         // the HTTP server's process that sends, for its processor time
  std::string remote;      // the file, as the device names it
  std::string listFolder;  // the folder listed meanwhile
  uint16_t httpPort = 0;
  std::string httpPath;    // the same file's URL path
  uint64_t size = 0;
  uint64_t digest = 0;     // of the whole file
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "tirvan-download-bench: %s\n", why.c_str());
  std::exit(1);
}

// User and system time of the calling thread in seconds.
double ThreadCpuSeconds() {
  rusage u{};
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return 0;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// Downloads the file from the service on its own connection: every frame must be a data
// package of the next number with the file's next bytes, ending with a successful end
// message, and the data's digest must be the file's.
void DownloadFromService(const Args& a, uint32_t seq) {
  int fd = platform::ConnectTcp("127.0.0.1", a.tirvanPort, 5000);
  if (fd < 0) Die("cannot connect to the service");
  std::string req(8 + 356, '\0');
  MsgHead{static_cast<uint16_t>(req.size()), OP_REQ_DOWN_LOAD_FILE, seq}.Encode(
      reinterpret_cast<uint8_t*>(req.data()));
  req.replace(9, a.remote.size(), a.remote);
  uint8_t start[12];
  MsgHead{12, OP_ALLOW_DOWN_LOAD_FILE, seq}.Encode(start);
  wire::PutU32(start + 8, 0);
  if (platform::SendAll(fd, req.data(), req.size()) != 0) Die("send failed");
  uint8_t info[64];
  if (platform::RecvAll(fd, info, sizeof info) != 0) Die("no download info");
  if (MsgHead::Decode(info).opcode != OP_DOWN_LOAD_INFO) Die("the service refused the file");
  if (wire::GetU32(info + 8) != a.size) Die("the service announced another size");
  if (platform::SendAll(fd, start, sizeof start) != 0) Die("send failed");

  std::vector<uint8_t> buf(4 << 20);
  size_t begin = 0, end = 0;
  bench::Digest digest;
  uint32_t next = 1;
  for (;;) {
    while (end - begin >= MsgHead::kSize) {
      MsgHead h = MsgHead::Decode(buf.data() + begin);
      if (h.length < MsgHead::kSize) Die("bad frame");
      if (end - begin < h.length) break;
      if (h.opcode == OP_DOWN_LOAD_OVER) {
        if (buf[begin + 8] != '0') Die("the download ended with a failure");
        ::close(fd);
        if (digest.Length() != a.size) {
          Die("the service sent " + std::to_string(digest.Length()) + " data bytes");
        }
        if (digest.Final() != a.digest) Die("the service's data differ from the file");
        return;
      }
      if (h.opcode != OP_DOWN_LOAD_DATA || h.seq != seq || h.length < 20) {
        Die("unexpected frame in the download");
      }
      if (wire::GetU32(buf.data() + begin + 8) != next++) Die("a package out of order");
      digest.Add(buf.data() + begin + 20, h.length - 20u);
      begin += h.length;
    }
    std::memmove(buf.data(), buf.data() + begin, end - begin);
    end -= begin;
    begin = 0;
    ssize_t n = ::recv(fd, buf.data() + end, buf.size() - end, 0);
    if (n <= 0) Die("the service closed the download");
    end += static_cast<size_t>(n);
  }
}

// The same file over HTTP; the body's digest must be the file's.
void DownloadOverHttp(const Args& a) {
  int fd = platform::ConnectTcp("127.0.0.1", a.httpPort, 5000);
  if (fd < 0) Die("cannot connect to the HTTP server");
  std::string req = "GET " + a.httpPath + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (platform::SendAll(fd, req.data(), req.size()) != 0) Die("send failed");
  std::vector<char> buf(4 << 20);
  std::string head;
  bool inBody = false;
  bench::Digest digest;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) Die("HTTP receive failed");
    if (n == 0) break;
    const char* p = buf.data();
    auto len = static_cast<size_t>(n);
    if (!inBody) {
      size_t before = head.size();
      head.append(p, len);
      size_t at = head.find("\r\n\r\n");
      if (at == std::string::npos) {
        if (head.size() > 65536) Die("no end of the HTTP head");
        continue;
      }
      inBody = true;
      size_t skip = at + 4 - before;
      p += skip;
      len -= skip;
      head.resize(at);
    }
    digest.Add(reinterpret_cast<const uint8_t*>(p), len);
  }
  ::close(fd);
  if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
    Die("the HTTP server answered: " + head.substr(0, head.find("\r\n")));
  }
  if (digest.Length() != a.size) Die("the HTTP server sent " + std::to_string(digest.Length()));
  if (digest.Final() != a.digest) Die("the HTTP server's data differ from the file");
}

// Lists the folder on a connection of its own again and again, pausing pauseMs between
// listings, until stopped; keeps the latencies.
class Lister {
 public:
  Lister(const Args& a, int pauseMs) : m_thread([this, &a, pauseMs] { Loop(a, pauseMs); }) {}
  ~Lister() { Stop(); }
  std::vector<double> Stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
    return m_ms;
  }

 private:
  void Loop(const Args& a, int pauseMs) {
    std::string error;
    device::DeviceClient client(device::ConnectTcp("127.0.0.1", a.tirvanPort, 5000, &error));
    std::vector<device::FolderEntry> entries;
    while (m_running) {
      auto t0 = Clock::now();
      if (!client.ListFolder(a.listFolder, entries)) Die("listing: " + client.LastError());
      m_ms.push_back(Seconds(Clock::now() - t0) * 1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
    }
  }
  std::atomic<bool> m_running{true};
  std::vector<double> m_ms;
  std::thread m_thread;
};

// Samples the service's resident memory every 10 ms until stopped; the peak in KiB.
class RssSampler {
 public:
  explicit RssSampler(int pid) : m_thread([this, pid] {
    while (m_running) {
      if (pid > 0) m_peak = std::max(m_peak.load(), StatusKiB(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }) {}
  ~RssSampler() { Stop(); }
  long Stop() {
    m_running = false;
    if (m_thread.joinable()) m_thread.join();
    return m_peak;
  }

 private:
  std::atomic<bool> m_running{true};
  std::atomic<long> m_peak{0};
  std::thread m_thread;
};

// The service's resident memory once it has settled after the downloads: the lowest of
// samples over a second, in KiB.
long SettledRssKiB(int pid) {
  long low = 0;
  for (int i = 0; i < 20; ++i) {
    long v = StatusKiB(pid, "VmRSS");
    low = low == 0 ? v : std::min(low, v);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return low;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  int runs = 7;
  int concurrentRounds = 3;
  int pauseMs = 1;
  size_t minListings = 1000;
  std::vector<int> concurrent = {4, 16, 64};
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--service-port") a.tirvanPort = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--service-pid") a.tirvanPid = std::atoi(v.c_str());
    else if (k == "--remote") a.remote = v;
    else if (k == "--list") a.listFolder = v;
    else if (k == "--http-port") a.httpPort = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--http-path") a.httpPath = v;
    else if (k == "--http-pid") a.httpPid = std::atoi(v.c_str());
    else if (k == "--runs") runs = std::max(1, std::atoi(v.c_str()));
    else if (k == "--concurrent-rounds") concurrentRounds = std::max(0, std::atoi(v.c_str()));
    else if (k == "--list-pause-ms") pauseMs = std::max(0, std::atoi(v.c_str()));
    else if (k == "--min-listings") minListings = std::strtoul(v.c_str(), nullptr, 10);
    else if (k == "--concurrent") {
      concurrent.clear();
      for (const char* p = v.c_str(); *p != '\0';) {
        char* e = nullptr;
        long n = std::strtol(p, &e, 10);
        if (e == p) Die("--concurrent takes numbers separated by commas");
        if (n > 0) concurrent.push_back(static_cast<int>(n));
        p = *e == ',' ? e + 1 : e;
      }
    } else Die("unknown option " + k);
  }
  if (a.tirvanPort == 0 || a.remote.empty() || a.listFolder.empty() || a.httpPort == 0) {
    Die("usage: --service-port P --service-pid PID --remote PATH --list FOLDER --http-port P "
        "--http-path /PATH [--http-pid PID] [--runs N] [--concurrent 4,16,64] "
        "[--concurrent-rounds N] [--list-pause-ms MS] [--min-listings N]");
  }
  platform::IgnoreSigpipe();
  if (!bench::DigestFile(a.remote, &a.digest, &a.size)) Die("cannot read " + a.remote);
  double mib = static_cast<double>(a.size) / (1 << 20);
  double gib = mib / 1024;

  // Rounds of one download from each side, which goes first alternating. Ratios are taken
  // round by round, so that a busy moment of the machine, which slows both downloads of
  // its round alike, does not decide them. The first HTTP download only warms the page
  // cache. The service's memory is sampled meanwhile.
  DownloadOverHttp(a);
  // Processor time in ms per GiB: the server's, the receiver's, the machine's interrupts'
  // and their sum.
  struct Cpu {
    std::vector<double> server, receiver, interrupts, total;
    void Add(double serverS, double receiverS, double interruptS, double gib) {
      server.push_back(serverS * 1000 / gib);
      receiver.push_back(receiverS * 1000 / gib);
      interrupts.push_back(interruptS * 1000 / gib);
      total.push_back((serverS + receiverS + interruptS) * 1000 / gib);
    }
  };
  std::vector<double> svcRate, httpRate, ratio, cpuRatio, serverCpuRatio, rssOne, listing;
  Cpu svcCpu, httpCpu;
  uint32_t seq = 7;
  auto fromHttp = [&] {
    double cpu0 = CpuSeconds(a.httpPid), own0 = ThreadCpuSeconds(), irq0 = bench::InterruptSeconds();
    auto t0 = Clock::now();
    DownloadOverHttp(a);
    httpRate.push_back(mib / Seconds(Clock::now() - t0));
    httpCpu.Add(CpuSeconds(a.httpPid) - cpu0, ThreadCpuSeconds() - own0, bench::InterruptSeconds() - irq0, gib);
  };
  auto fromService = [&] {
    RssSampler rss(a.tirvanPid);
    double cpu0 = CpuSeconds(a.tirvanPid), own0 = ThreadCpuSeconds(), irq0 = bench::InterruptSeconds();
    auto t0 = Clock::now();
    DownloadFromService(a, seq++);
    svcRate.push_back(mib / Seconds(Clock::now() - t0));
    svcCpu.Add(CpuSeconds(a.tirvanPid) - cpu0, ThreadCpuSeconds() - own0, bench::InterruptSeconds() - irq0, gib);
    rssOne.push_back(static_cast<double>(rss.Stop()) / 1024);
  };
  for (int run = 0; run < runs; ++run) {
    if (run % 2 == 0) fromHttp();
    fromService();
    if (run % 2 == 1) fromHttp();
    ratio.push_back(svcRate.back() / httpRate.back());
    if (a.httpPid > 0 && a.tirvanPid > 0 && httpCpu.total.back() > 0) {
      cpuRatio.push_back(svcCpu.total.back() / httpCpu.total.back());
      if (httpCpu.server.back() > 0) serverCpuRatio.push_back(svcCpu.server.back() / httpCpu.server.back());
    }
  }
  // Then downloads from the service while a second connection lists a folder again and
  // again (its own rounds, so that the listings' work stays out of the figures above):
  // at least as many rounds as above, and more until minListings listings were timed.
  // Each such round is followed by listings alone for as long, the reference that
  // shows what the machine's load alone does to them.
  std::vector<double> idleListing;
  for (int run = 0; run < runs || (listing.size() < minListings && run < 1000); ++run) {
    auto t0 = Clock::now();
    {
      Lister lister(a, pauseMs);
      DownloadFromService(a, seq++);
      std::vector<double> ms = lister.Stop();
      listing.insert(listing.end(), ms.begin(), ms.end());
    }
    auto took = Clock::now() - t0;
    Lister idle(a, pauseMs);
    std::this_thread::sleep_for(took);
    std::vector<double> ms = idle.Stop();
    idleListing.insert(idleListing.end(), ms.begin(), ms.end());
  }
  std::printf("file %.0f MiB, %d alternating rounds, every byte checked\n", mib, runs);
  bench::PrintStat("service_mib_s", svcRate, 1);
  bench::PrintStat("http_mib_s", httpRate, 1);
  bench::PrintStat("ratio", ratio);
  if (a.tirvanPid > 0) {
    // total: server, receiver and interrupts; server, receiver, interrupts: each alone.
    bench::PrintStat("service_total_cpu_ms_per_gib", svcCpu.total, 0);
    bench::PrintStat("service_cpu_ms_per_gib", svcCpu.server, 0);
    bench::PrintStat("service_receiver_cpu_ms_per_gib", svcCpu.receiver, 0);
    bench::PrintStat("service_interrupts_ms_per_gib", svcCpu.interrupts, 0);
    if (a.httpPid > 0) {
      bench::PrintStat("http_total_cpu_ms_per_gib", httpCpu.total, 0);
      bench::PrintStat("http_cpu_ms_per_gib", httpCpu.server, 0);
      bench::PrintStat("http_receiver_cpu_ms_per_gib", httpCpu.receiver, 0);
      bench::PrintStat("http_interrupts_ms_per_gib", httpCpu.interrupts, 0);
    }
    bench::PrintStat("total_cpu_ratio", cpuRatio);
    bench::PrintStat("cpu_ratio", serverCpuRatio);
    bench::PrintStat("rss_one_mib", rssOne, 1);
  }
  bench::PrintLatency("listing_during_download_ms", listing);
  bench::PrintLatency("listing_idle_ms", idleListing);

  // Then several downloads of the file at once from each server, each checked whole: the
  // aggregate throughput, the service's peak memory meanwhile and its memory once they are
  // over, against its memory before, and the share of the wall time its busiest thread
  // ran. The counts take turns, in reverse order every other round; which server goes
  // first alternates with the round.
  if (a.tirvanPid <= 0 || concurrent.empty() || concurrentRounds == 0) return 0;
  const size_t counts = concurrent.size();
  std::vector<std::vector<double>> rate(counts), httpAtOnce(counts), peak(counts), after(counts), idle(counts),
      busiest(counts);
  std::vector<double> latConcurrent;
  auto atOnce = [](int n, const std::function<void()>& one) {
    std::vector<std::thread> downloads;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) downloads.emplace_back(one);
    for (std::thread& t : downloads) t.join();
    return Seconds(Clock::now() - t0);
  };
  for (int round = 0; round < concurrentRounds; ++round) {
    for (size_t k = 0; k < counts; ++k) {
      size_t c = round % 2 == 0 ? k : counts - 1 - k;
      int n = concurrent[c];
      auto fromHttpAtOnce = [&] { httpAtOnce[c].push_back(mib * n / atOnce(n, [&a] { DownloadOverHttp(a); })); };
      if (round % 2 == 1) fromHttpAtOnce();
      idle[c].push_back(static_cast<double>(SettledRssKiB(a.tirvanPid)) / 1024);
      Lister lister(a, pauseMs);
      RssSampler rss(a.tirvanPid);
      std::mutex seqLock;
      auto threads0 = bench::ThreadCpuSeconds(a.tirvanPid);
      double secs = atOnce(n, [&] {
        uint32_t s;
        {
          std::lock_guard<std::mutex> lock(seqLock);
          s = seq++;
        }
        DownloadFromService(a, s);
      });
      busiest[c].push_back(100 * bench::BusiestThreadSeconds(threads0, bench::ThreadCpuSeconds(a.tirvanPid)) / secs);
      rate[c].push_back(mib * n / secs);
      peak[c].push_back(static_cast<double>(rss.Stop()) / 1024);
      std::vector<double> ms = lister.Stop();
      latConcurrent.insert(latConcurrent.end(), ms.begin(), ms.end());
      after[c].push_back(static_cast<double>(SettledRssKiB(a.tirvanPid)) / 1024);
      if (round % 2 == 0) fromHttpAtOnce();
    }
  }
  // r[i] = num[i] / den[i], round by round.
  auto ratios = [](const std::vector<double>& num, const std::vector<double>& den) {
    std::vector<double> r;
    for (size_t i = 0; i < num.size() && i < den.size(); ++i) r.push_back(num[i] / den[i]);
    return r;
  };
  for (size_t c = 0; c < counts; ++c) {
    std::string at = "concurrent_" + std::to_string(concurrent[c]);
    std::string vsFirst = "_vs_" + std::to_string(concurrent[0]) + "_ratio";
    bench::PrintStat((at + "_mib_s").c_str(), rate[c], 1);
    bench::PrintStat((at + "_http_mib_s").c_str(), httpAtOnce[c], 1);
    bench::PrintStat((at + "_vs_http_ratio").c_str(), ratios(rate[c], httpAtOnce[c]));
    bench::PrintStat((at + "_busiest_thread_pct").c_str(), busiest[c], 0);
    bench::PrintStat((at + "_peak_rss_mib").c_str(), peak[c], 1);
    bench::PrintStat((at + "_idle_rss_mib").c_str(), idle[c], 1);
    bench::PrintStat((at + "_after_rss_mib").c_str(), after[c], 1);
    if (c > 0) {
      bench::PrintStat((at + vsFirst).c_str(), ratios(rate[c], rate[0]));
      bench::PrintStat((at + "_http" + vsFirst).c_str(), ratios(httpAtOnce[c], httpAtOnce[0]));
    }
  }
  bench::PrintLatency("listing_during_concurrent_ms", latConcurrent);
  return 0;
}
