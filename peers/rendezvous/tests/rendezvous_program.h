// tirvan-rendezvous as a child process for the tests, its output in a file; SIGTERM
// when destroyed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace rendezvous_test {

// Runs the program in a child whose stdout and stderr go to one file; Output rereads that file on
// each call, so WaitPort and Count see whatever the child has written so far.
class RendezvousProgram {
 public:
  RendezvousProgram(const std::string& outPath, const std::vector<std::string>& args)
      : m_out(outPath) {
    // Port 0 lets the kernel pick a free port, which the program prints and WaitPort reads back;
    // the caller's args follow the fixed ones.
    std::vector<std::string> argv{TIRVAN_RENDEZVOUS_BIN, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), args.begin(), args.end());
    m_pid = ::fork();
    if (m_pid == 0) {
      // dup2 gives copies without close-on-exec, so 1 and 2 survive execv while this descriptor
      // closes on exec.
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> cargv;
      // execv takes non-const char*, so the pointers come from the child's own copy of argv, which
      // lives until exec.
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
  }
  ~RendezvousProgram() {
    // A failed fork leaves -1, and then there is no child to signal or reap.
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  RendezvousProgram(const RendezvousProgram&) = delete;
  RendezvousProgram& operator=(const RendezvousProgram&) = delete;

  // The port from its "listening on" line; 0 when it does not come within 10 s.
  uint16_t WaitPort() const {
    const std::string prefix = "listening on 127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      const std::string out = Output();
      size_t at = out.find(prefix);
      // The newline must follow, so atoi never reads a port number still half written.
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
        return static_cast<uint16_t>(std::atoi(out.c_str() + at + prefix.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
  }
  std::string Output() const {
    std::ifstream in(m_out, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t Count(const std::string& text) const {
    const std::string out = Output();
    size_t n = 0;
    // Stepping one past each hit counts overlapping matches: "aa" in "aaa" counts 2.
    for (size_t at = 0; (at = out.find(text, at)) != std::string::npos; ++at) ++n;
    return n;
  }

 private:
  std::string m_out;
  pid_t m_pid = -1;
};

}  // namespace rendezvous_test
