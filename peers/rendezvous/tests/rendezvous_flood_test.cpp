// The program against strangers that flood it from other loopback addresses and ports.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "contract/p2p.h"
#include "contract/wire.h"
#include "rendezvous/rendezvous_wire.h"
#include "rendezvous_program.h"
#include "support/temp_dir.h"
#include "udp_peer.h"

namespace {

using namespace rendezvous_test;

// ---- The program against a stranger at another loopback address that sends one kind of
// datagram without pause.

Bytes Punch(uint32_t session) {
  HolePunchMsg p;
  p.from = 1;
  wire::PutU32(p.passOn, session);
  Bytes m(kHolePunchMsgSize);
  BuildHolePunch(m.data(), p);
  return m;
}

// Sends count datagrams round-robin from the sockets, pausing a millisecond after each
// burst so that loopback keeps most of them (and the flood lasts count / burst ms at least).
void Flood(const std::vector<std::unique_ptr<Udp>>& from, uint16_t port, const Bytes& msg,
           int count, int burst = 100) {
  for (int i = 0; i < count; ++i) {
    from[static_cast<size_t>(i) % from.size()]->SendTo(port, msg);
    if (i % burst == burst - 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::vector<std::unique_ptr<Udp>> Senders(int first, int count) {
  std::vector<std::unique_ptr<Udp>> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::make_unique<Udp>(("127.0.0." + std::to_string(first + i)).c_str()));
  }
  return out;
}

class RendezvousFloodTest : public ::testing::Test {
 protected:
  void StartProgram(const std::vector<std::string>& args) {
    m_program.reset();
    m_program = std::make_unique<rendezvous_test::RendezvousProgram>(
        m_dir.Sub("rendezvous" + std::to_string(++m_runs) + ".out"), args);
    m_port = m_program->WaitPort();
    ASSERT_NE(m_port, 0) << m_program->Output();
  }
  // A device's request, repeated every 100 ms as devices do, until it is answered with
  // the PC's address or timeoutMs passes.
  bool DeviceFinds(const Udp& pc, int timeoutMs) {
    Udp device;
    return WaitFor(
        [&] {
          device.SendTo(m_port, ConnectReq(kStation));
          while (auto answer = device.Recv(100)) {
            ConnectInfo info;
            if (ParseConnectInfo(answer->data(), answer->size(), &info) &&
                info.result == kInfoFound && info.pcPort == pc.port()) {
              return true;
            }
          }
          return false;
        },
        timeoutMs);
  }
  // The PC announces itself until a device finds it; the punches that brought are read.
  void RegisterPc(const Udp& pc) {
    pc.SendTo(m_port, HeartBeat(kStation));
    ASSERT_TRUE(DeviceFinds(pc, 10000)) << m_program->Output();
    while (pc.Recv(100)) {
    }
  }
  // The counts of unlogged lines that the log reports, added up.
  uint64_t Unlogged() const {
    const std::string out = m_program->Output();
    static const std::regex kMore("([0-9]+) more ");
    uint64_t sum = 0;
    for (auto m = std::sregex_iterator(out.begin(), out.end(), kMore); m != std::sregex_iterator();
         ++m) {
      sum += std::stoull((*m)[1].str());
    }
    return sum;
  }

  support::TempDir m_dir;
  std::unique_ptr<rendezvous_test::RendezvousProgram> m_program;
  uint16_t m_port = 0;
  int m_runs = 0;
};

// 50,000 datagrams of each kind a stranger can send at will leave a few lines that count
// the rest, not a line each.
TEST_F(RendezvousFloodTest, FloodsLeaveAFewLinesWithCounts) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Bytes msg;
    bool ownStation;     // the stranger announces a station of its own first
    const char* logged;  // the kind's line, logged at least once
    const char* counted;  // the line that counts the unlogged rest after a second
  };
  const std::string unlimited = "1000000";
  const Case cases[] = {
      {"unknown stations", {"--max-requests-per-address", unlimited}, ConnectReq(kOther), false,
       "device 127.0.0.20:", "more connect requests for unknown stations unlogged"},
      {"a known station",
       {"--max-requests-per-address", unlimited, "--max-punches-per-pc", "10000000"},
       ConnectReq(kStation), false, "connects to station 00-1A-2B-3C-4D-5E",
       "more connect requests unlogged"},
      {"the per-address limit", {}, ConnectReq(kOther), false,
       "connect request dropped, over its share of 200 requests per 1000 ms from 127.0.0.20",
       "more connect requests dropped over the per-address limit unlogged"},
      {"the per-PC limit", {"--max-requests-per-address", unlimited}, ConnectReq(kStation), false,
       "dropped, over its share of 120 punches per 1000 ms",
       "more connect requests dropped over the per-PC punch limit unlogged"},
      {"confirmations", {}, Punch(7), true, "confirms session 7", "more confirmations unlogged"},
  };
  constexpr int kFlood = 50000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartProgram(c.args));
    Udp pc;
    RegisterPc(pc);
    const auto stranger = Senders(20, 1);
    if (c.ownStation) {
      stranger[0]->SendTo(m_port, HeartBeat(kOther, "stranger"));
      ASSERT_TRUE(WaitFor([&] { return m_program->Count("(stranger) at 127.0.0.20") == 1; }))
          << m_program->Output();
    }
    const size_t before = m_program->Count("\n");
    const auto start = Clock::now();
    Flood(stranger, m_port, c.msg, kFlood);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    ASSERT_TRUE(WaitFor([&] { return m_program->Count(c.counted) > 0; })) << m_program->Output();
    EXPECT_GE(m_program->Count(c.logged), 1u) << m_program->Output();
    // A line when the flood starts, one a second while it runs (it lasts about one), and
    // the count of the rest.
    EXPECT_LE(m_program->Count("\n") - before, static_cast<size_t>(seconds) + 4)
        << m_program->Output();
    // Loopback drops datagrams that the server has no time for; most are counted.
    EXPECT_GE(Unlogged(), uint64_t{kFlood / 10}) << m_program->Output();
  }
}

// A flood of requests for a PC, from one address and from twenty, makes the server punch
// the PC at most its bound per window; a device that retries gets through meanwhile.
TEST_F(RendezvousFloodTest, PunchesToAPcStayWithinTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int senders;
    size_t perWindow;  // punches the PC may get per window from the flood
    bool deviceGetsThrough;
  };
  const Case cases[] = {
      // One address may ask 5 times per window: 15 punches.
      {"one address", {"--max-requests-per-address", "5"}, 1, 15, true},
      // Twenty addresses share the PC's 30 punches a window; a device on another address
      // takes its share beside them.
      {"twenty addresses", {"--max-punches-per-pc", "30"}, 20, 30, true},
  };
  constexpr int kWindowMs = 500;
  constexpr int kFlood = 30000;  // over 1.5 s at least: three windows and more
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--limit-window", std::to_string(kWindowMs)});
    ASSERT_NO_FATAL_FAILURE(StartProgram(args));
    Udp pc;
    RegisterPc(pc);
    const auto stranger = Senders(30, c.senders);
    std::atomic<bool> flooding{true};
    std::atomic<size_t> punches{0};
    const auto start = Clock::now();
    std::thread reader([&] {
      // Counts until the flood is over and the PC has heard nothing for 300 ms.
      while (true) {
        if (pc.Recv(300)) {
          ++punches;
        } else if (!flooding) {
          return;
        }
      }
    });
    bool found = false;
    std::thread device([&] {
      if (c.deviceGetsThrough) found = DeviceFinds(pc, 10000);
    });
    Flood(stranger, m_port, ConnectReq(kStation), kFlood, 20);
    device.join();
    flooding = false;
    reader.join();
    const auto elapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // The server's windows that overlap the time the PC was listening.
    const size_t windows = static_cast<size_t>(elapsedMs / kWindowMs) + 2;
    const size_t fromDevice = found ? kPunchRepeat : 0;
    EXPECT_LE(punches.load(), c.perWindow * windows + fromDevice)
        << elapsedMs << " ms\n" << m_program->Output();
    EXPECT_GE(punches.load(), c.perWindow);  // the flood did reach the PC
    if (c.deviceGetsThrough) {
      EXPECT_TRUE(found) << m_program->Output();
    }
  }
}

// Strangers ask for the PC far beyond their share, without pause: two other addresses, or
// another port of the device's own address. A device that asks every 100 ms is answered at
// least half the times, as the buckets share the PC's punches between the addresses asking
// and an address's requests between its ports.
TEST_F(RendezvousFloodTest, ADeviceGetsItsShareBesideFloodingAddressesAndPorts) {
  struct Case {
    const char* name;
    std::vector<const char*> strangers;
    const char* device;
    int perBurst;  // each stranger sends this many requests every everyMs
    int everyMs;
  };
  const Case cases[] = {
      // 200 a second: an address's whole budget, each.
      {"two stranger addresses at their limit", {"127.0.0.2", "127.0.0.3"}, "127.0.0.4", 1, 5},
      // About 5,000 a second: 25 times an address's whole budget, each.
      {"two stranger addresses beyond it", {"127.0.0.2", "127.0.0.3"}, "127.0.0.4", 5, 1},
      {"another port of the device's address", {"127.0.0.2"}, "127.0.0.2", 5, 1},
  };
  constexpr int kAsks = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(StartProgram({}));
    Udp pc;
    RegisterPc(pc);
    std::atomic<bool> flooding{true};
    std::atomic<uint64_t> sent{0};
    std::vector<std::thread> floods;
    for (const char* addr : c.strangers) {
      floods.emplace_back([&, addr] {
        Udp stranger(addr);
        const Bytes req = ConnectReq(kStation);
        while (flooding) {
          for (int i = 0; i < c.perBurst; ++i) stranger.SendTo(m_port, req);
          sent += static_cast<uint64_t>(c.perBurst);
          std::this_thread::sleep_for(std::chrono::milliseconds(c.everyMs));
        }
      });
    }
    // The strangers are over their share before the device starts.
    ASSERT_TRUE(WaitFor([&] { return m_program->Count("dropped, over its share") > 0; }))
        << m_program->Output();
    Udp device(c.device);
    int answered = 0;
    for (int i = 0; i < kAsks; ++i) {
      const auto next = Clock::now() + std::chrono::milliseconds(100);
      device.SendTo(m_port, ConnectReq(kStation));
      bool found = false;
      for (auto left = next - Clock::now(); left > Clock::duration::zero();
           left = next - Clock::now()) {
        auto answer = device.Recv(static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1));
        ConnectInfo info;
        if (answer && ParseConnectInfo(answer->data(), answer->size(), &info) &&
            info.result == kInfoFound) {
          found = true;
        }
      }
      answered += found ? 1 : 0;
    }
    flooding = false;
    for (std::thread& t : floods) t.join();
    EXPECT_GE(answered, kAsks / 2) << sent.load() << " sent by the strangers\n"
                                   << m_program->Output();
    EXPECT_GE(sent.load(), 1000u);
  }
}

// One address asks for a PC, and for a station nobody runs, once from each of 1,000 source
// ports, and four more addresses from 100 ports three times each, all within about half a
// second: each address is answered no more than its budget of 200 requests per window, and
// the PC is sent no more than its 120 punches per window, however many ports ask.
TEST_F(RendezvousFloodTest, BudgetsHoldAgainstAThousandPortsAndAHandfulOfAddresses) {
  constexpr size_t kPorts = 1000, kOthers = 4, kOtherPorts = 100, kRounds = 3;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t need = kPorts + kOthers * kOtherPorts + 100;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < need)
    GTEST_SKIP() << "needs " << need << " open files, the hard limit is " << files.rlim_max;
  if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < need) {
    rlimit raised = files;
    raised.rlim_cur = need;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ASSERT_NO_FATAL_FAILURE(StartProgram({}));
  Udp pc;
  RegisterPc(pc);
  // The senders: address 0 is 127.0.0.2 with 1,000 ports, then the others.
  std::vector<std::vector<std::unique_ptr<Udp>>> addresses(1 + kOthers);
  for (size_t a = 0; a < addresses.size(); ++a) {
    const std::string addr = "127.0.0." + std::to_string(2 + a);
    for (size_t i = 0; i < (a == 0 ? kPorts : kOtherPorts); ++i)
      addresses[a].push_back(std::make_unique<Udp>(addr.c_str()));
  }
  std::vector<std::pair<const Udp*, size_t>> order;  // (socket, address), interleaved
  for (size_t i = 0; i < kPorts; ++i) {
    order.emplace_back(addresses[0][i].get(), 0);
    if (i % (kPorts / (kOtherPorts * kRounds)) != 0) continue;
    const size_t port = (i / (kPorts / (kOtherPorts * kRounds))) % kOtherPorts;
    for (size_t a = 1; a <= kOthers; ++a) order.emplace_back(addresses[a][port].get(), a);
  }
  const Bytes forPc = ConnectReq(kStation), forNobody = ConnectReq(kOther);
  std::atomic<bool> flooding{true};
  std::atomic<size_t> punches{0};
  std::atomic<int64_t> lastPunchMs{0};
  const auto start = Clock::now();
  auto sinceStart = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  std::thread reader([&] {
    while (true) {
      if (pc.Recv(300)) {
        ++punches;
        lastPunchMs = sinceStart();
      } else if (!flooding) {
        return;
      }
    }
  });
  for (size_t i = 0; i < order.size(); ++i) {
    order[i].first->SendTo(m_port, forPc);
    order[i].first->SendTo(m_port, forNobody);
    if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The answers, read until none has come for 300 ms.
  std::vector<size_t> answered(addresses.size(), 0);
  int64_t lastAnswerMs = 0;
  for (auto quietSince = Clock::now(); Clock::now() - quietSince < std::chrono::milliseconds(300);) {
    bool any = false;
    for (size_t a = 0; a < addresses.size(); ++a) {
      for (const auto& sock : addresses[a]) {
        while (auto answer = sock->Recv(0)) {
          ConnectInfo info;
          if (!ParseConnectInfo(answer->data(), answer->size(), &info)) continue;
          ++answered[a];
          any = true;
        }
      }
    }
    if (any) {
      quietSince = Clock::now();
      lastAnswerMs = sinceStart();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  flooding = false;
  reader.join();
  // The server's windows that the answers and punches came within.
  const auto windows = [](int64_t ms) { return static_cast<size_t>(ms / 1000 + 1); };
  const std::string seen = "answers by address: " + std::to_string(answered[0]) + " " +
                           std::to_string(answered[1]) + "..., punches " +
                           std::to_string(punches.load()) + ", last answer at " +
                           std::to_string(lastAnswerMs) + " ms";
  for (size_t a = 0; a < addresses.size(); ++a) {
    SCOPED_TRACE(a);
    EXPECT_LE(answered[a], 200 * windows(lastAnswerMs)) << seen;
    EXPECT_GE(answered[a], 10u) << seen;  // the budgets are given, not only withheld
  }
  EXPECT_LE(punches.load(), 120 * windows(lastPunchMs.load())) << seen;
  EXPECT_GE(punches.load(), size_t{kPunchRepeat}) << seen;
}

// With the defaults, 100 phones behind one address (a carrier's NAT: one IP address, a port
// each) each ask for their own PC once a second, and every request is answered.
TEST_F(RendezvousFloodTest, AHundredDevicesBehindOneAddressEachReachTheirPcOnceASecond) {
  ASSERT_NO_FATAL_FAILURE(StartProgram({}));
  constexpr int kPhones = 100;
  constexpr int kRounds = 3;
  auto id = [](int i) { return std::array<uint8_t, 6>{2, 16, 0, 0, 0, static_cast<uint8_t>(i)}; };
  Udp pcs("127.0.0.5");  // the PCs, all at one address and port
  for (int i = 0; i < kPhones; ++i) pcs.SendTo(m_port, HeartBeat(id(i).data()));
  ASSERT_TRUE(WaitFor([&] { return m_program->Count("(study-pc) at 127.0.0.5") == kPhones; }))
      << m_program->Output();
  std::vector<std::unique_ptr<Udp>> phones;
  for (int i = 0; i < kPhones; ++i) phones.push_back(std::make_unique<Udp>("127.0.0.6"));
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto next = Clock::now() + std::chrono::seconds(1);
    for (int i = 0; i < kPhones; ++i) phones[i]->SendTo(m_port, ConnectReq(id(i).data()));
    int answered = 0;
    const auto until = Clock::now() + std::chrono::seconds(2);
    for (int i = 0; i < kPhones; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      auto answer = phones[i]->Recv(static_cast<int>(std::max<long>(0, left.count())));
      ConnectInfo info;
      if (answer && ParseConnectInfo(answer->data(), answer->size(), &info) &&
          info.result == kInfoFound && info.pcPort == pcs.port()) {
        ++answered;
      }
    }
    EXPECT_EQ(answered, kPhones) << m_program->Output();
    // Each phone's next ask comes a second after its last.
    std::this_thread::sleep_until(next);
  }
}

}  // namespace
