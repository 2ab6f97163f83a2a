// tirvan-rendezvous: runs the P2P rendezvous server.
#include <cstdio>
#include <string>
#include <vector>

#include "common/program.h"
#include "rendezvous/rendezvous_server.h"

namespace {

// main sets an option field only when its flag is given, so a flag left out keeps the value
// RendezvousOptions already holds.
constexpr const char* kUsage =
    "Usage:\n"
    "  tirvan-rendezvous [--listen HOST:PORT] [--station-ttl MS] [--max-stations N]\n"
    "                    [--heartbeat-interval MS] [--max-per-address N]\n"
    "                    [--max-requests-per-address N] [--max-punches-per-pc N]\n"
    "                    [--limit-window MS] [--bucket-idle MS] [--max-buckets N]\n"
    "                    [--log FILE]\n"
    "\n"
    "Listens on UDP HOST:PORT (default 127.0.0.1:0; port 0 lets the system pick) and\n"
    "prints \"listening on HOST:PORT\" once it takes messages. PCs announce themselves\n"
    "with their heartbeat; devices ask for a PC by its station id. A PC not heard from\n"
    "for --station-ttl ms (default 35000) is forgotten; at most --max-stations PCs\n"
    "(10000) are known, at most --max-per-address (256) from one IP address. A known PC\n"
    "moves to another address only after its own was silent for two heartbeat intervals\n"
    "(--heartbeat-interval, 10000 ms). Within any --limit-window (1000 ms) it takes at\n"
    "most --max-requests-per-address (200) connect requests from one IP address, shared\n"
    "evenly between its source ports, and sends at most --max-punches-per-pc (120, 3 per\n"
    "request) punches to one PC, shared evenly between the addresses asking for it and\n"
    "then their ports; the shares refill smoothly, and it drops the requests past either. A sender\n"
    "silent for --bucket-idle ms (2000) no longer counts in the shares; each of the two\n"
    "tables holds at most --max-buckets (100000) buckets. Log lines go to standard\n"
    "output, or to --log FILE.\n"
    "SIGINT or SIGTERM stops it.\n";

// The return value becomes main's exit status. An empty error is passed for --help.
int Usage(const std::string& error) { return peers::Usage("tirvan-rendezvous", kUsage, error); }

}  // namespace

int main(int argc, char** argv) {
  // argv[0], the program name, is skipped.
  std::vector<std::string> args(argv + 1, argv + argc);
  rendezvous::RendezvousOptions opt;
  std::string logPath;
  std::vector<peers::ParsedOption> options;
  std::string parseError;
  // Only these names are accepted. The pairs come back with their leading "--", as the comparisons
  // below expect.
  if (!peers::ParseOptions(args, {"listen", "station-ttl", "max-stations",
                                  "heartbeat-interval", "max-per-address",
                                  "max-requests-per-address", "max-punches-per-pc",
                                  "limit-window", "bucket-idle", "max-buckets", "log"},
                           &options, &parseError)) {
    return Usage(parseError);
  }
  // Each value is checked against an upper bound and, for most flags, must be nonzero. The first
  // bad value ends the program through Usage, before a log or socket is opened.
  for (const auto& [a, v] : options) {
    if (a == "--help") return Usage("");
    // Reset for every flag, so a failed parse cannot leave a value from the flag before it.
    unsigned long n = 0;
    if (a == "--listen") {
      if (!peers::ParseListen(v, &opt.listenHost, &opt.listenPort))
        return Usage("bad --listen " + v);
    } else if (a == "--station-ttl") {
      // The bound of 86400000 ms (a day) keeps the value within range of the unsigned field it is
      // cast to.
      if (!peers::ParseNumber(v, 86400000, &n) || n == 0) return Usage("bad --station-ttl " + v);
      opt.stationTtlMs = static_cast<unsigned>(n);
    } else if (a == "--max-stations") {
      if (!peers::ParseNumber(v, 10000000, &n) || n == 0) return Usage("bad --max-stations " + v);
      opt.maxStations = n;
    } else if (a == "--heartbeat-interval") {
      // A move needs two of these intervals of silence, so the bound of an hour caps that wait at
      // two hours.
      if (!peers::ParseNumber(v, 3600000, &n) || n == 0) return Usage("bad --heartbeat-interval " + v);
      opt.heartBeatIntervalMs = static_cast<unsigned>(n);
    } else if (a == "--max-per-address") {
      if (!peers::ParseNumber(v, 10000000, &n) || n == 0) return Usage("bad --max-per-address " + v);
      opt.maxStationsPerAddress = n;
    } else if (a == "--max-requests-per-address") {
      if (!peers::ParseNumber(v, 10000000, &n) || n == 0) {
        return Usage("bad --max-requests-per-address " + v);
      }
      opt.maxRequestsPerAddress = n;
    } else if (a == "--max-punches-per-pc") {
      // Each request costs its PC three punches: fewer would refuse every request.
      if (!peers::ParseNumber(v, 10000000, &n) || n < 3) return Usage("bad --max-punches-per-pc " + v);
      opt.maxPunchesPerPc = n;
    } else if (a == "--limit-window") {
      if (!peers::ParseNumber(v, 3600000, &n) || n == 0) return Usage("bad --limit-window " + v);
      opt.limitWindowMs = static_cast<unsigned>(n);
    } else if (a == "--bucket-idle") {
      if (!peers::ParseNumber(v, 3600000, &n) || n == 0) return Usage("bad --bucket-idle " + v);
      opt.bucketIdleMs = static_cast<unsigned>(n);
    } else if (a == "--max-buckets") {
      // The server gives this limit to each of its two limiters separately.
      if (!peers::ParseNumber(v, 100000000, &n) || n == 0) return Usage("bad --max-buckets " + v);
      opt.maxBuckets = n;
    } else if (a == "--log") {
      // An empty path, or no --log at all, leaves logging to standard output.
      logPath = v;
    } else {
      return Usage("unknown argument: " + a);
    }
  }

  peers::LogSink log;
  // A log that cannot be opened ends the program with status 1, before the server is built.
  if (!log.Open("tirvan-rendezvous", logPath)) return 1;
  opt.log = log.Writer();
  peers::StopSignals stop;  // before the server starts its threads

  // The server is declared after the log and the stop signals, so it is destroyed first: its
  // destructor stops and joins its thread while the log writer it copied is still alive.
  rendezvous::RendezvousServer server(opt);
  std::function<std::string()> fileLine;
  // The lambda holds `server` by reference, which stays valid because ServeUntilStopped returns
  // before `server` is destroyed.
  if (!logPath.empty()) fileLine = [&server] { return "listening on " + server.ListenAddress(); };
  // Its result is the exit status.
  return peers::ServeUntilStopped("tirvan-rendezvous", server, stop, opt.log, fileLine);
}
