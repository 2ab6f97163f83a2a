// tirvan-central: runs the central server, or manages its accounts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "central/account_store.h"
#include "central/central_server.h"
#include "common/line_log.h"
#include "common/program.h"

namespace {

// The text Usage prints. Its option names mirror the list Serve passes to ParseOptions and the
// branches of Serve's loop.
constexpr const char* kUsage =
    "Usage:\n"
    "  tirvan-central [serve] --db FILE [--listen HOST:PORT] [--state FILE] [--log FILE]\n"
    "                 [--max-frame BYTES] [--idle-timeout MS] [--frame-timeout MS]\n"
    "                 [--max-connections N] [--max-connections-per-address N]\n"
    "                 [--max-stations N] [--answer-delay MS] [--download-backlog BYTES]\n"
    "                 [--upload-queue BYTES] [--session-timeout MS]\n"
    "                 [--max-stations-per-account N] [--max-volumes N]\n"
    "                 [--max-parked-bytes BYTES] [--max-parked-per-address BYTES]\n"
    "                 [--station-keep-days DAYS]\n"
    "                 [--log-size BYTES] [--log-files N] [--log-repeat-window MS]\n"
    "  tirvan-central account add --db FILE EMAIL [--password PASSWORD | --hash HASH]\n"
    "  tirvan-central account remove --db FILE EMAIL\n"
    "  tirvan-central account list --db FILE\n"
    "\n"
    "serve: listens on HOST:PORT (default 127.0.0.1:0; port 0 lets the system pick) and\n"
    "prints \"listening on HOST:PORT\" once it accepts connections. Accounts come from the\n"
    "SQLite file given with --db (created when missing). --state writes every PC's state\n"
    "as JSON to FILE after changes. Log lines go to standard output, or to --log FILE;\n"
    "a line repeated within --log-repeat-window is counted, and the file is renamed\n"
    "aside past --log-size bytes, --log-files of them kept.\n"
    "--station-keep-days: a station logged on with an account goes to another account only\n"
    "from the address it last logged on from, or after DAYS (default 7) without being heard.\n"
    "--max-stations-per-account: stations one account may be bound to, live or not\n"
    "(default 100); a new one releases its binding heard from longest ago without a live\n"
    "session, or is refused.\n"
    "--answer-delay holds every answer to a relayed download frame or upload poll back\n"
    "by MS (a longer round trip, for measurements).\n"
    "account add: without --password or --hash, reads the password from standard input.\n"
    "The password is hashed the way the tray program hashes it (at most 16 bytes);\n"
    "--hash stores a ready hash.\n";

// The value returned here becomes main's exit code. An empty error is passed for --help.
int Usage(const std::string& error) { return peers::Usage("tirvan-central", kUsage, error); }

// For tests of a write cut off: TIRVAN_CENTRAL_STATE_STOP=STEP:N stops the Nth write of
// the state file before STEP (a step name of StateWriter::StepHook), says so on standard
// output and waits there for good, to be killed.
central::StateWriter::StepHook StateStopFromEnvironment() {
  const char* spec = std::getenv("TIRVAN_CENTRAL_STATE_STOP");
  if (spec == nullptr) return {};
  const std::string text = spec;
  // The last colon splits the spec, so "X:2" stops the second write before step X.
  const size_t colon = text.rfind(':');
  unsigned long write = 1;
  // A count that does not parse or exceeds 1000000 falls back to the first write.
  if (colon != std::string::npos && !peers::ParseNumber(text.substr(colon + 1), 1000000, &write))
    write = 1;
  // With no colon, colon is npos and the whole text is taken as the step name, with write left at
  // 1.
  const std::string step = text.substr(0, colon);
  // The hook is called before each step with the step's name and the number of the write. Only an
  // exact match of both stops the process.
  return [step, write](const char* name, uint64_t n) {
    if (step != name || n != write) return;
    std::printf("state write %llu stopped before %s\n", static_cast<unsigned long long>(n), name);
    // The line is flushed because the process never exits normally, and whoever waits for it reads
    // standard output.
    std::fflush(stdout);
    // pause returns after any handled signal, so the loop keeps the process stuck until it is
    // killed.
    for (;;) ::pause();
  };
}

// Fills CentralOptions and LineLogOptions from the arguments, opens the log and starts the server.
// The loop then runs on this thread while a second thread waits for a stop signal and calls Stop.
int Serve(const std::vector<std::string>& args) {
  central::CentralOptions opt;
  std::string logPath;
  peers::LineLogOptions logOptions;
  std::vector<peers::ParsedOption> options;
  std::string parseError;
  // The names are listed without dashes, while the loop below compares them with their leading
  // "--".
  if (!peers::ParseOptions(args, {"db", "listen", "state", "log", "max-frame", "idle-timeout", "frame-timeout", "max-connections", "max-connections-per-address", "max-stations", "answer-delay", "download-backlog", "upload-queue", "session-timeout", "max-stations-per-account", "max-volumes", "max-parked-bytes", "max-parked-per-address", "station-keep-days", "log-size", "log-files", "log-repeat-window"}, &options, &parseError)) {
    return Usage(parseError);
  }
  for (const auto& [a, v] : options) {
    if (a == "--help") return Usage("");
    // ParseNumber's second argument is the largest accepted value; lower limits such as 70 or 1
    // are checked beside it.
    unsigned long n = 0;
    if (a == "--db") {
      opt.accountDb = v;
    } else if (a == "--listen") {
      if (!peers::ParseListen(v, &opt.listenHost, &opt.listenPort))
        return Usage("bad --listen " + v);
    } else if (a == "--state") {
      opt.stateFile = v;
    } else if (a == "--log") {
      logPath = v;
    } else if (a == "--max-frame") {
      // A frame can be no shorter than its 70-byte head.
      if (!peers::ParseNumber(v, 65535, &n) || n < 70)
        return Usage("--max-frame takes 70 to 65535");
      opt.maxFrame = n;
    } else if (a == "--idle-timeout") {
      if (!peers::ParseNumber(v, 86400000, &n)) return Usage("bad --idle-timeout " + v);
      // The upper bound of 86400000 fits in an int, so the cast keeps the value.
      opt.idleTimeoutMs = static_cast<int>(n);
    } else if (a == "--frame-timeout") {
      if (!peers::ParseNumber(v, 86400000, &n)) return Usage("bad --frame-timeout " + v);
      // 0 here means a partial frame has no time limit.
      opt.frameTimeoutMs = static_cast<int>(n);
    } else if (a == "--max-connections") {
      // Zero is refused for every count limit, since it would admit nothing.
      if (!peers::ParseNumber(v, 1000000, &n) || n == 0) return Usage("bad --max-connections " + v);
      opt.maxConnections = n;
    } else if (a == "--max-connections-per-address") {
      if (!peers::ParseNumber(v, 1000000, &n) || n == 0)
        return Usage("bad --max-connections-per-address " + v);
      opt.maxConnectionsPerAddress = n;
    } else if (a == "--max-stations") {
      if (!peers::ParseNumber(v, 10000000, &n) || n == 0) return Usage("bad --max-stations " + v);
      opt.maxStations = n;
    } else if (a == "--answer-delay") {
      if (!peers::ParseNumber(v, 60000, &n)) return Usage("--answer-delay takes 0 to 60000 ms");
      opt.transfer.answerDelayMs = static_cast<int>(n);
    } else if (a == "--download-backlog") {
      // 1u << 30 is 1073741824, the maximum the message names.
      if (!peers::ParseNumber(v, 1u << 30, &n) || n < 1024) {
        return Usage("--download-backlog takes 1024 to 1073741824 bytes");
      }
      opt.transfer.maxDownloadBacklog = n;
    } else if (a == "--upload-queue") {
      if (!peers::ParseNumber(v, 1u << 30, &n) || n < 65536) {
        return Usage("--upload-queue takes 65536 to 1073741824 bytes");
      }
      opt.transfer.maxUploadQueue = n;
    } else if (a == "--session-timeout") {
      if (!peers::ParseNumber(v, 86400000, &n) || n < 1000)
        return Usage("--session-timeout takes 1000 to 86400000 ms");
      opt.sessionTimeoutMs = static_cast<int>(n);
    } else if (a == "--max-stations-per-account") {
      if (!peers::ParseNumber(v, 10000000, &n) || n == 0)
        return Usage("bad --max-stations-per-account " + v);
      opt.maxStationsPerAccount = n;
    } else if (a == "--max-volumes") {
      if (!peers::ParseNumber(v, 1000, &n) || n == 0) return Usage("--max-volumes takes 1 to 1000");
      opt.maxVolumesPerStation = n;
    } else if (a == "--max-parked-bytes") {
      if (!peers::ParseNumber(v, 1u << 30, &n)) return Usage("bad --max-parked-bytes " + v);
      opt.park.maxBytes = n;
    } else if (a == "--max-parked-per-address") {
      if (!peers::ParseNumber(v, 1u << 30, &n)) return Usage("bad --max-parked-per-address " + v);
      opt.park.maxBytesPerAddress = n;
    } else if (a == "--station-keep-days") {
      // 0 days releases a station from its account as soon as its session has lapsed.
      if (!peers::ParseNumber(v, 3650, &n)) return Usage("--station-keep-days takes 0 to 3650");
      opt.stationKeepDays = static_cast<int>(n);
    } else if (a == "--log-size") {
      // n is an unsigned long, so the 1ul << 40 bound fits in it.
      if (!peers::ParseNumber(v, 1ul << 40, &n)) return Usage("bad --log-size " + v);
      logOptions.sizeLimit = n;
    } else if (a == "--log-files") {
      if (!peers::ParseNumber(v, 100000, &n)) return Usage("--log-files takes 0 to 100000");
      logOptions.rotatedFiles = static_cast<unsigned>(n);
    } else if (a == "--log-repeat-window") {
      if (!peers::ParseNumber(v, 3600000, &n)) return Usage("bad --log-repeat-window " + v);
      logOptions.repeatWindowMs = static_cast<unsigned>(n);
    } else {
      return Usage("unknown argument: " + a);
    }
  }
  // The check comes after the loop because options may come in any order.
  if (opt.accountDb.empty()) return Usage("--db FILE is required");
  // The hook is empty unless the environment variable is set.
  opt.stateStepHook = StateStopFromEnvironment();

  peers::LineLog log;
  // log is declared before server, so it is destroyed after it and the Writer passed in opt.log
  // outlives every server log line.
  if (!log.Open("tirvan-central", logPath, logOptions)) return 1;
  opt.log = log.Writer();
  peers::StopSignals stop;  // before the server starts its threads

  central::CentralServer server(opt);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "tirvan-central: %s\n", error.c_str());
    return 1;
  }
  // ListenAddress shows the port the system picked when port 0 was asked. The line is flushed so a
  // reader sees it as soon as connections are accepted.
  std::printf("listening on %s\n", server.ListenAddress().c_str());
  std::fflush(stdout);
  server.Log("listening on %s, accounts in %s", server.ListenAddress().c_str(),
             opt.accountDb.c_str());

  // Stop may be called from any thread. After it, Run returns and join waits for this thread,
  // which has already finished its last call.
  std::thread signals([&server, &stop] {
    int sig = stop.Wait();
    server.Log("signal %d: stopping", sig);
    server.Stop();
  });
  server.Run();
  signals.join();
  server.Log("stopped");
  return 0;
}

// Takes a verb, then --db, --password and --hash with a value each, and at most one bare word as
// the email.
int Account(const std::vector<std::string>& args) {
  if (args.empty()) return Usage("account needs add, remove or list");
  const std::string& verb = args[0];
  std::string db, email, password, hash;
  bool havePassword = false, haveHash = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A value option is consumed only when a value follows. Otherwise it falls through; because it
    // starts with '-', it is reported as a missing value.
    if ((a == "--db" || a == "--password" || a == "--hash") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--db") {
        db = v;
      } else if (a == "--password") {
        password = v;
        havePassword = true;
      } else {
        hash = v;
        haveHash = true;
      }
    } else if (!a.empty() && a[0] != '-' && email.empty()) {
      email = a;
    } else {
      return Usage("unknown argument or missing value: " + a);
    }
  }
  if (db.empty()) return Usage("--db FILE is required");

  // The store is opened before the verb is checked, so an unknown verb is reported only after Open
  // succeeds.
  central::AccountStore store;
  std::string error;
  if (!store.Open(db, &error)) {
    std::fprintf(stderr, "tirvan-central: %s\n", error.c_str());
    return 1;
  }
  // list ignores any email given.
  if (verb == "list") {
    std::vector<std::string> emails;
    if (!store.List(&emails, &error)) {
      std::fprintf(stderr, "tirvan-central: %s\n", error.c_str());
      return 1;
    }
    for (const auto& e : emails) std::printf("%s\n", e.c_str());
    return 0;
  }
  if (email.empty()) return Usage("account " + verb + " needs an EMAIL");
  if (verb == "remove") {
    // Remove gives a negative value on error, 0 when there was no such account, and a positive
    // value when one was removed.
    int rc = store.Remove(email, &error);
    if (rc < 0) {
      std::fprintf(stderr, "tirvan-central: %s\n", error.c_str());
      return 1;
    }
    if (rc == 0) {
      std::fprintf(stderr, "tirvan-central: no account %s\n", email.c_str());
      return 1;
    }
    std::printf("removed %s\n", email.c_str());
    return 0;
  }
  if (verb != "add") return Usage("unknown account command: " + verb);
  if (havePassword && haveHash) return Usage("give --password or --hash, not both");
  if (!haveHash) {
    // Without either option, exactly one line is read from standard input; getline drops its
    // newline, so an empty line counts as an empty password.
    if (!havePassword && !std::getline(std::cin, password))
      return Usage("no password on standard input");
    if (password.empty()) return Usage("the password is empty");
    // The limit is in bytes, not characters.
    if (password.size() > central::kMaxTypedPassword)
      return Usage("the tray program hashes passwords of at most 16 bytes");
    // An empty hash is how HashPassword reports failure.
    hash = central::HashPassword(password);
    if (hash.empty()) {
      std::fprintf(stderr, "tirvan-central: hashing the password failed\n");
      return 1;
    }
  }
  // A hash given with --hash is stored as given.
  if (!store.Add(email, hash, &error)) {
    std::fprintf(stderr, "tirvan-central: %s\n", error.c_str());
    return 1;
  }
  std::printf("added %s\n", email.c_str());
  return 0;
}

}  // namespace

// Only "account" leads to account management. A leading "serve" is dropped, and anything else, no
// arguments included, goes to Serve, which then requires --db.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && args[0] == "account") return Account({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "serve") args.erase(args.begin());
  return Serve(args);
}
