// tirvan-web: runs the web server the tray program fetches its pages from.
#include <sys/resource.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/program.h"
#include "web/web_server.h"

namespace {

constexpr const char* kUsage =
    "Usage:\n"
    "  tirvan-web [--listen HOST:PORT] [--root DIR] [--manifest FILE]\n"
    "             [--cert FILE --key FILE] [--log FILE] [--max-header-bytes N]\n"
    "             [--max-body-bytes N] [--idle-timeout MS] [--handshake-timeout MS]\n"
    "             [--max-connections N] [--max-per-address N] [--request-timeout MS]\n"
    "             [--min-body-rate BYTES]\n"
    "\n"
    "Serves the files below --root DIR, and the routes of --manifest FILE first (see\n"
    "README.md for its lines); route files are read below --root, which defaults to the\n"
    "manifest's folder. With --cert and --key (PEM) it speaks HTTPS only. Listens on\n"
    "HOST:PORT (default 127.0.0.1:0; port 0 lets the system pick) and prints\n"
    "\"listening on HOST:PORT\" once it takes requests; then one log line per request to\n"
    "standard output, or to --log FILE. SIGINT or SIGTERM stops it.\n"
    "\n"
    "Limits: request headers beyond --max-header-bytes (65536) get 400, bodies beyond\n"
    "--max-body-bytes (262144) 413; a connection idle for --idle-timeout ms\n"
    "(60000) or without a TLS handshake after --handshake-timeout ms (10000) is closed;\n"
    "at most --max-connections (512) are open at once, and at most --max-per-address\n"
    "(an eighth of --max-connections) from one IP address. A request must come whole\n"
    "within --request-timeout ms (10000) of its first byte, plus its body's length at\n"
    "--min-body-rate bytes a second (16384); else it is answered 408 and its connection\n"
    "closed. The time does not run while an earlier answer is being written.\n";

// Every argument error returns through here with its message; --help passes an empty one.
int Usage(const std::string& error) { return peers::Usage("tirvan-web", kUsage, error); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  web::WebOptions opt;
  std::string logPath;
  std::string manifest;
  // rootGiven lets --manifest choose the root only when --root was absent, whatever order the two
  // came in.
  bool rootGiven = false;
  std::vector<peers::ParsedOption> options;
  std::string parseError;
  if (!peers::ParseOptions(args, {"listen", "root", "manifest", "cert", "key", "log", "max-header-bytes",
                                 "max-body-bytes", "idle-timeout", "handshake-timeout",
                                 "max-connections", "max-per-address", "request-timeout",
                                 "min-body-rate"}, &options, &parseError)) {
    return Usage(parseError);
  }
  // Options apply in the order given, so a repeated option's last value wins.
  for (const auto& [a, v] : options) {
    if (a == "--help") return Usage("");
    if (a == "--listen") {
      if (!peers::ParseListen(v, &opt.listenHost, &opt.listenPort)) return Usage("bad --listen " + v);
    } else if (a == "--root") {
      opt.root = v;
      rootGiven = true;
    } else if (a == "--manifest") {
      manifest = v;
    } else if (a == "--cert") {
      opt.certFile = v;
    } else if (a == "--key") {
      opt.keyFile = v;
    } else if (a == "--log") {
      logPath = v;
    } else if (a == "--max-header-bytes" || a == "--max-body-bytes" || a == "--max-connections" ||
               a == "--max-per-address" || a == "--min-body-rate") {
      unsigned long n = 0;
      // Values are limited to 1<<30 by ParseNumber, and zero is refused, so "--max-connections 0"
      // is a usage error; the nested conditional picks which field receives n.
      if (!peers::ParseNumber(v, 1UL << 30, &n) || n == 0) return Usage("bad " + a + " " + v);
      (a == "--max-header-bytes"  ? opt.maxHeaderBytes
       : a == "--max-body-bytes"  ? opt.maxBodyBytes
       : a == "--max-connections" ? opt.maxConnections
       : a == "--max-per-address" ? opt.maxPerAddress
                                  : opt.minBodyRate) = n;
    } else if (a == "--idle-timeout" || a == "--handshake-timeout" || a == "--request-timeout") {
      unsigned long n = 0;
      // Timeouts may be up to 86400000 ms, one day, which fits in unsigned before the cast.
      if (!peers::ParseNumber(v, 86400000, &n) || n == 0) return Usage("bad " + a + " " + v);
      (a == "--idle-timeout"        ? opt.idleTimeoutMs
       : a == "--handshake-timeout" ? opt.handshakeTimeoutMs
                                    : opt.requestTimeoutMs) = static_cast<unsigned>(n);
    } else {
      return Usage("unknown argument: " + a);
    }
  }
  if (!manifest.empty()) {
    // The file is read whole in binary, so any CR bytes reach ParseManifest, which strips them
    // itself.
    std::ifstream in(manifest, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "tirvan-web: cannot read %s\n", manifest.c_str());
      return 1;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string error;
    if (!web::ParseManifest(text, &opt.routes, &error)) {
      std::fprintf(stderr, "tirvan-web: %s: %s\n", manifest.c_str(), error.c_str());
      return 1;
    }
    // "--manifest site/manifest" makes the root "site"; a bare "manifest" has an empty parent,
    // which the next line turns into ".".
    if (!rootGiven) opt.root = std::filesystem::path(manifest).parent_path().string();
    if (opt.root.empty()) opt.root = ".";
  }

  // Room for the connections allowed and the server's own files.
  rlimit files{};
  // The soft descriptor limit is only ever raised, to maxConnections + 64 and at most the hard
  // limit; the default 512 asks for 576.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < opt.maxConnections + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, opt.maxConnections + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  peers::LogSink log;
  // The log opens before the server exists; if it cannot be opened, the program exits with status
  // 1.
  if (!log.Open("tirvan-web", logPath)) return 1;
  opt.log = log.Writer();
  peers::StopSignals stop;  // before the server starts its thread

  web::WebServer server(opt);
  std::function<std::string()> fileLine;
  if (!logPath.empty()) {
    // The listening line is only made when logging to a file; the lambda holds server by
    // reference, which stays valid because server outlives ServeUntilStopped.
    fileLine = [&server] {
      return "listening on " + server.ListenAddress() + " (" + server.BaseUrl() + ")";
    };
  }
  return peers::ServeUntilStopped("tirvan-web", server, stop, opt.log, fileLine);
}
