/*
 * Runs the programs under test as child processes and reads back what they leave behind. Child
 * forks one program with its output in a file; Central and Rendezvous start such a child and learn
 * their port from its listening line. Service prepares a root with the setup program, installs the
 * copied client program in a builtin service manager and finds its port through /proc. Small
 * helpers read and write files, snapshot folder trees, find crash reports and poll conditions with
 * WaitUntil, on which every start and stop here rests. A Service needs a manager from its
 * constructor before Start, and Start must succeed before its port-based queries reach anything.
 */
#include "system_harness.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "central/account_store.h"
#include "comm/opcodes.h"
#include "comm/wire.h"
#include "device/relay_transport.h"

namespace systest {

namespace {

// The one name passed to every service-manager call, so install, start, status and stop all
// address the same entry.
constexpr const char* kName = "Tirvan";

// 64-bit FNV-1a: enough to tell a changed file from an unchanged one.
uint64_t Checksum(const std::string& data) {
  // Unsigned multiplication wraps modulo 2^64, which the hash relies on.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

// The static initializer runs prctl once per test process, however many Services are built. The
// waitpid calls in Service::Stop and Service::Kill rely on it.
void BecomeSubreaper() {
  // The service runs detached from its manager; as subreaper the test reaps it.
  static const bool once = [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }();
  (void)once;
}

// Both folders are made; the service's environment is this process's.
void PrepareEnvironment(const support::TempDir& tmp) {
  // Errors are ignored, so folders left by an earlier Service in the same TempDir are reused.
  std::error_code ec;
  std::filesystem::create_directories(tmp.Sub("scm"), ec);
  std::filesystem::create_directories(tmp.Sub("lock"), ec);
  // Cleared so that values from the environment the tests run in do not reach the service through
  // this process's environment.
  for (const char* v : {"NOTIFY_SOCKET", "INVOCATION_ID", "TIRVAN_SCM_SERVICE"}) ::unsetenv(v);
  ::setenv("TIRVAN_SCM", "builtin", 1);
  ::setenv("TIRVAN_SCM_DIR", tmp.Sub("scm").c_str(), 1);
  ::setenv("TIRVAN_LOCK_DIR", tmp.Sub("lock").c_str(), 1);
  // No home router, no power-off, no tray program to ask about device logins.
  ::setenv("TIRVAN_UPNP_ROOT_URL", "http://127.0.0.1:1/rootDesc.xml", 1);
  ::setenv("TIRVAN_POWEROFF_CMD", "/bin/false", 1);
  ::setenv("TIRVAN_TRAY_LOGIN_PORT", "1", 1);
}

}  // namespace

// Each path is fixed at build time; the static string keeps the returned reference valid for the
// whole run.
const std::string& SetupProgram() {
  static const std::string p = TIRVAN_SETUP_PATH;
  return p;
}
const std::string& ClientProgram() {
  static const std::string p = TIRVAN_CLIENT_PATH;
  return p;
}
const std::string& CentralProgram() {
  static const std::string p = TIRVAN_CENTRAL_BIN;
  return p;
}
const std::string& DeviceProgram() {
  static const std::string p = TIRVAN_DEVICE_PATH;
  return p;
}
const std::string& RendezvousProgram() {
  static const std::string p = TIRVAN_RENDEZVOUS_PATH;
  return p;
}
const std::string& TrayListenerProgram() {
  static const std::string p = TIRVAN_TRAY_LISTENER_PATH;
  return p;
}
const std::string& IgdProgram() {
  static const std::string p = TIRVAN_IGD_PATH;
  return p;
}

// A missing or unreadable file gives an empty string, which callers such as CrashReports and
// Central::Station treat as nothing found.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates any old content; write errors are not reported.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Returns -1 when stat fails, so a missing file is told apart from an empty one.
long long FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The same seed and n always give the same bytes. Whole 8-byte draws fill the front, and the tail
// takes the low byte of one draw per byte, so RandomBytes(10, s) and RandomBytes(16, s) share only
// their first 8 bytes.
std::string RandomBytes(size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  for (; i < n; ++i) s[i] = static_cast<char>(gen());
  return s;
}

// done is tested before the deadline, so it runs at least once even with a timeout of 0, and a
// condition that turns true at the deadline still counts. The wait can overrun by one step plus
// one call of done.
bool WaitUntil(const std::function<bool()>& done, int timeoutMs, int stepMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(stepMs));
  }
  return true;
}

// Keys are paths relative to dir, with folders marked by a trailing slash so a folder and a file
// of one name differ. Symlinks are recorded by their target and not followed, and files by size
// and checksum. The first iteration error ends the walk, leaving a partial map.
std::map<std::string, std::string> TreeSnapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  auto it = std::filesystem::recursive_directory_iterator(dir, ec);
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto& path = it->path();
    std::string rel = std::filesystem::relative(path, dir, ec).string();
    auto status = std::filesystem::symlink_status(path, ec);
    if (std::filesystem::is_symlink(status)) {
      out[rel] = "-> " + std::filesystem::read_symlink(path, ec).string();
    } else if (std::filesystem::is_directory(status)) {
      out[rel + "/"] = "folder";
    } else {
      std::string data = ReadFile(path.string());
      out[rel] = std::to_string(data.size()) + " " + std::to_string(Checksum(data));
    }
  }
  return out;
}

// The first IPv4 address of an interface that is up and not loopback; an empty string when there
// is none or getifaddrs fails.
std::string LanAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    if (std::strncmp(text, "127.", 4) != 0) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Only the first occurrence of each key is kept, with up to 2000 characters from it; an empty
// result means no key matched.
std::string CrashReports(const std::string& output) {
  std::string found;
  for (const char* key : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:",
                          "terminate called", "Segmentation fault"}) {
    size_t at = output.find(key);
    if (at != std::string::npos) found += output.substr(at, 2000) + "\n";
  }
  return found;
}

// ---- Child

Child::Child(const std::vector<std::string>& argv, const std::string& outPath) : m_out(outPath) {
  // In the child, stdout is reopened in append mode and stderr pointed at it, so both streams go
  // to one file. argv[0] must be a path, since execv searches no PATH; a failed open or exec exits
  // with 127. A failed fork leaves m_pid negative, and Kill and WaitExit then do nothing.
  m_pid = ::fork();
  if (m_pid == 0) {
    if (std::freopen(outPath.c_str(), "a", stdout) == nullptr) ::_exit(127);
    ::dup2(1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
}

// A child still running when its object goes away gets SIGTERM and is reaped.
Child::~Child() {
  if (m_pid > 0) Kill(SIGTERM);
}

// The signal gets 10 seconds to end the child; after that SIGKILL and a blocking wait follow.
// m_pid is cleared so later calls do nothing.
void Child::Kill(int sig) {
  if (m_pid <= 0) return;
  ::kill(m_pid, sig);
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, 10000)) {
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
  }
  m_pid = -1;
}

// The result is the exit code, or 128 plus the signal number, so a child ended by SIGKILL gives
// 137. On timeout the child is left running and can still be killed.
std::optional<int> Child::WaitExit(int ms) {
  if (m_pid <= 0) return std::nullopt;
  int status = 0;
  if (!WaitUntil([&] { return ::waitpid(m_pid, &status, WNOHANG) == m_pid; }, ms)) return std::nullopt;
  m_pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Child::WaitLine(const std::string& prefix, int ms) const {
  std::string found;
  WaitUntil(
      [&] {
        std::string out = Output();
        size_t pos = out.rfind(prefix);
        size_t end = pos == std::string::npos ? pos : out.find('\n', pos);
        if (end == std::string::npos) return false;
        found = out.substr(pos + prefix.size(), end - pos - prefix.size());
        return true;
      },
      ms);
  return found;
}

// ---- Central

Central::Central(const support::TempDir& tmp, std::string email, std::string password)
    : m_tmp(tmp),
      m_email(std::move(email)),
      m_password(std::move(password)),
      m_hash(central::HashPassword(m_password)) {
  // The result is not checked here; AddAccount prints the command's output when it fails.
  AddAccount(m_email, m_password);
}

bool Central::AddAccount(const std::string& email, const std::string& password) const {
  platform::CommandResult r =
      platform::RunCommand({CentralProgram(), "account", "add", "--db", m_tmp.Sub("central.db"),
                            email, "--password", password},
                           30000);
  if (r.exitCode != 0) std::fprintf(stderr, "account add: %s%s\n", r.out.c_str(), r.err.c_str());
  return r.exitCode == 0;
}

// Does nothing while a child runs. On a restart m_port still holds the port read at the last
// start, so the new server listens at the same address. Each start gets its own numbered output
// file, which Output concatenates.
bool Central::Start(const std::vector<std::string>& extraArgs) {
  if (m_child) return true;
  std::vector<std::string> argv{CentralProgram(),   "--db",    m_tmp.Sub("central.db"),
                                "--listen",         "127.0.0.1:" + std::to_string(m_port),
                                "--state",          m_tmp.Sub("central-state.json")};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  const std::string out = m_tmp.Sub("central." + std::to_string(++m_starts) + ".out");
  m_child = std::make_unique<Child>(argv, out);
  std::string port = m_child->WaitLine("listening on 127.0.0.1:", 10000);
  if (port.empty()) {
    m_child.reset();
    return false;
  }
  // atoi stops at the first non-digit, so trailing text on the line is ignored.
  m_port = static_cast<uint16_t>(std::atoi(port.c_str()));
  return true;
}

// SIGKILL gives the server no chance to update its state file, so the file is deleted here.
void Central::Kill() {
  if (!m_child) return;
  m_child->Kill(SIGKILL);
  m_child.reset();
  // What the dead server wrote about logged-on PCs no longer holds.
  std::remove(m_tmp.Sub("central-state.json").c_str());
}

// nullopt unless the state file parses and lists exactly one station.
std::optional<Json::Value> Central::Station() const {
  std::string text = ReadFile(m_tmp.Sub("central-state.json"));
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  if (!reader->parse(text.data(), text.data() + text.size(), &root, nullptr)) return std::nullopt;
  const Json::Value& list = root["stations"];
  if (!list.isArray() || list.size() != 1) return std::nullopt;
  return list[0];
}

// Empty unless the single station is marked loggedOn.
std::string Central::LoggedOnStation() const {
  std::optional<Json::Value> pc = Station();
  if (!pc || !(*pc)["loggedOn"].asBool()) return "";
  return (*pc)["station"].asString();
}

std::string Central::Output() const {
  std::string all;
  for (int i = 1; i <= m_starts; ++i) {
    all += ReadFile(m_tmp.Sub("central." + std::to_string(i) + ".out"));
  }
  return all;
}

// ---- Rendezvous

Rendezvous::Rendezvous(const support::TempDir& tmp) : m_tmp(tmp) {}

bool Rendezvous::Start(const std::vector<std::string>& extraArgs) {
  if (m_child) return true;
  // Port 0 leaves the choice to the system; the real port is read back from the output.
  std::vector<std::string> argv{RendezvousProgram(), "--listen", "127.0.0.1:0"};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  m_child = std::make_unique<Child>(argv, m_tmp.Sub("rendezvous.out"));
  std::string port = m_child->WaitLine("listening on 127.0.0.1:", 10000);
  if (port.empty()) {
    m_child.reset();
    return false;
  }
  m_port = static_cast<uint16_t>(std::atoi(port.c_str()));
  return true;
}

void Rendezvous::Stop() {
  if (m_child) m_child->Kill(SIGTERM);
  m_child.reset();
}

bool Rendezvous::Knows(const std::string& station) const {
  // The server writes station ids in capitals.
  std::string id = station;
  std::transform(id.begin(), id.end(), id.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The opening parenthesis keeps an id from matching a longer id that begins with it.
  return !id.empty() && Output().find("station " + id + " (") != std::string::npos;
}

std::string Rendezvous::Output() const { return ReadFile(m_tmp.Sub("rendezvous.out")); }

// ---- Service

Service::Service(const support::TempDir& tmp, ServiceOptions options)
    : m_tmp(tmp), m_options(std::move(options)), m_root(tmp.Sub("root")) {
  // Subreaping and the environment come before the setup program runs. If setup fails the
  // constructor returns without a manager, and Start then returns false.
  BecomeSubreaper();
  PrepareEnvironment(m_tmp);
  std::vector<std::string> argv{SetupProgram(), "--root", m_root, "--port", "0",
                                "--log-priority", std::to_string(m_options.logPriority)};
  if (m_options.central != nullptr) {
    argv.push_back("--server");
    argv.push_back(m_options.central->Address());
  }
  if (m_options.rendezvous != nullptr) {
    argv.push_back("--p2p");
    argv.push_back(m_options.rendezvous->Address());
  }
  for (const std::string& s : m_options.shares) {
    argv.push_back("--share");
    argv.push_back(s);
  }
  platform::CommandResult setup = platform::RunCommand(argv, 30000);
  if (setup.exitCode != 0) {
    std::fprintf(stderr, "tirvan-setup: %s%s\n", setup.out.c_str(), setup.err.c_str());
    return;
  }
  std::error_code ec;
  // Errors are ignored; a missing copy shows up as a failed install below.
  std::filesystem::copy_file(ClientProgram(), m_root + "/bin/TirvanClient",
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (m_options.central != nullptr) {
    sqlite3* db = nullptr;
    // The user table is replaced so that it holds only the central's account, with its email and
    // password hash.
    if (sqlite3_open(DbPath().c_str(), &db) == SQLITE_OK) {
      std::string sql = "delete from qz_user; insert into qz_user(email, psw) values('" +
                        m_options.central->email() + "', '" + m_options.central->hash() + "');";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
  }
  platform::ServiceManagerOptions o;
  o.stateDir = m_tmp.Sub("scm");
  o.pollMs = 10;
  m_scm = platform::OpenBuiltinServiceManager(o);
  platform::ScmResult installed = m_scm->Install(kName, m_root + "/bin/TirvanClient");
  if (!installed.ok()) std::fprintf(stderr, "install: %s\n", installed.message.c_str());
}

Service::~Service() {
  if (m_started) Stop();
}

// The options' variables go into this process's environment, which the service inherits; they stay
// set for any later Service in the same process.
bool Service::Start() {
  if (!m_scm) return false;
  for (const auto& [k, v] : m_options.env) ::setenv(k.c_str(), v.c_str(), 1);
  platform::ScmResult started = m_scm->Start(kName, 20000);
  // The start-up gives the local server 200 ms to listen; on a machine loaded with
  // parallel sanitizer runs that can pass. Such a start is tried again.
  for (int again = 0; again < 2 && !started.ok() &&
                      started.message.find("exit code 4130") != std::string::npos;
       ++again) {
    std::fprintf(stderr, "start: %s; starting again\n", started.message.c_str());
    started = m_scm->Start(kName, 20000);
  }
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n%s\n", started.message.c_str(), Output().c_str());
    return false;
  }
  m_started = true;
  // The local server's port: the one TCP socket the service listens on, whatever the log
  // priority lets the log say.
  m_port = 0;
  // Polls for up to 10 seconds, since the socket may not exist yet when the manager reports the
  // start.
  WaitUntil(
      [&] {
        m_port = ListeningPort(pid());
        return m_port != 0;
      },
      10000);
  if (m_port == 0) std::fprintf(stderr, "the service does not listen\n%s\n", Output().c_str());
  return m_port != 0;
}

pid_t Service::pid() const {
  platform::ServiceStatus st;
  if (!m_scm || !m_scm->QueryStatus(kName, &st).ok()) return -1;
  // -1 when the status cannot be read or the service is stopped.
  return st.state == platform::ServiceState::kStopped ? -1 : static_cast<pid_t>(st.pid);
}

bool Service::Stop() {
  if (!m_scm) return false;
  // The pid is taken before stopping, because pid() reports -1 once the service has stopped.
  // waitpid then reaps it, which works only because of BecomeSubreaper.
  pid_t p = pid();
  m_started = false;
  platform::ScmResult stopped = m_scm->Stop(kName, 20000);
  if (p > 0) ::waitpid(p, nullptr, 0);
  return stopped.ok();
}

bool Service::Kill() {
  pid_t p = pid();
  if (p <= 0) return false;
  m_started = false;
  // Returns false when the service has no pid or the signal fails; otherwise it reaps the process
  // and waits until the manager reports it stopped.
  if (::kill(p, SIGKILL) != 0) return false;
  ::waitpid(p, nullptr, 0);
  return WaitUntil(
      [&] {
        platform::ServiceStatus now;
        return m_scm->QueryStatus(kName, &now).ok() &&
               now.state == platform::ServiceState::kStopped;
      },
      10000);
}

std::string Service::Log() const { return ReadFile(m_root + "/log/Log.txt"); }

std::string Service::Output() const { return ReadFile(m_tmp.Sub("scm/Tirvan.log")); }

std::string Service::Reports() const { return CrashReports(Output()); }

// Opens a new connection per call, sends one message with sequence 0 and returns the first answer,
// or nullopt if any step fails.
std::optional<support::Message> Service::Tray(uint16_t opcode, const std::string& payload,
                                              int timeoutMs) const {
  support::MsgClient c;
  if (!c.Connect(m_port)) return std::nullopt;
  if (!c.Send(opcode, 0, payload)) return std::nullopt;
  return c.Recv(timeoutMs);
}

// The body must be exactly 4 bytes. The first 16-bit value is the entry count, and the second is
// read as signed, so a negative download count survives.
bool Service::Transfers(int* entries, int* downloads) const {
  auto m = Tray(OP_SHOW_GET_IS_TRANING);
  if (!m || m->body.size() != 4) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(m->body.data());
  *entries = wire::GetU16(p);
  *downloads = static_cast<int16_t>(wire::GetU16(p + 2));
  return true;
}

// -1 when there is no answer or the body is not 4 bytes.
long Service::LogOnResult() const {
  auto m = Tray(OP_SHOW_LOG_ON_STATUES);
  if (!m || m->body.size() != 4) return -1;
  return static_cast<long>(wire::GetU32(reinterpret_cast<const uint8_t*>(m->body.data())));
}

// Opens the service's database read-only and waits up to 5 seconds on its locks. Rows come back in
// id order; an unopenable database gives no rows, and the handle is still closed.
std::vector<TransRow> Service::TransLog() const {
  std::vector<TransRow> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "select type, file, size from qz_trans order by id", -1, &st,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      rows.push_back({sqlite3_column_int(st, 0),
                      reinterpret_cast<const char*>(sqlite3_column_text(st, 1)),
                      sqlite3_column_int64(st, 2)});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return rows;
}

// Succeeds once a relay connection can be made and a share list comes back over it. It retries
// every 50 ms, each try having 3 seconds.
bool Service::WaitRelay(const Central& central, int timeoutMs) const {
  return WaitUntil(
      [&] {
        auto c = Relay(central, "probe", 3000);
        std::vector<std::string> shares;
        return c && c->GetShares(shares);
      },
      timeoutMs, 50);
}

// Idle means the service answers with zero entries and zero downloads; no answer counts as not
// idle.
bool Service::WaitIdle(int timeoutMs) const {
  return WaitUntil(
      [&] {
        int entries = -1, downloads = -1;
        return Transfers(&entries, &downloads) && entries == 0 && downloads == 0;
      },
      timeoutMs, 20);
}

// nullptr when the TCP connection fails; the error text is dropped.
std::unique_ptr<device::DeviceClient> Service::Lan(int timeoutMs) const {
  std::string error;
  auto t = device::ConnectTcp("127.0.0.1", m_port, timeoutMs, &error);
  if (!t) return nullptr;
  auto c = std::make_unique<device::DeviceClient>(std::move(t));
  c->SetTimeout(timeoutMs);
  return c;
}

std::unique_ptr<device::DeviceClient> Service::Relay(const Central& central,
                                                     const std::string& name,
                                                     int timeoutMs) const {
  // Without a station that the central lists as logged on, there is nothing to relay to.
  std::string station = central.LoggedOnStation();
  if (station.empty()) return nullptr;
  device::RelayTarget target;
  target.host = "127.0.0.1";
  target.port = central.port();
  target.email = central.email();
  target.hash = central.hash();
  target.station = station;
  target.name = name;
  std::string error;
  auto t = device::ConnectRelay(target, timeoutMs, &error);
  if (!t) return nullptr;
  auto c = std::make_unique<device::DeviceClient>(std::move(t));
  c->SetTimeout(timeoutMs);
  return c;
}

}  // namespace systest
