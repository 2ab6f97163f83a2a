// The transfers through tirvan-fetch: what crosses the process boundary and what a faulty,
// hung or aborted helper leaves behind (nothing: no child, no libcurl in this process),
// and where its standard error goes (the tray's log).
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fetch_wire.h"
#include "http_fetch.h"
#include "platform/files.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "support/web_peer.h"
#include "tray_log.h"

// Declared by hand so that posix_spawn below can pass this process's whole environment, including
// TIRVAN_FETCH_PROGRAM, to the helper it starts.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Any failure to read gives an empty string, so a missing /proc entry or output file compares as
// "" instead of stopping the test here.
std::string ReadText(const std::string& path) {
  std::string text;
  return platform::ReadWholeFile(path, &text) ? text : std::string();
}

// "pid (name) state" of every process whose parent is this one, zombies included, but
// the web servers the tests start themselves.
std::vector<std::string> OurChildren() {
  std::vector<std::string> found;
  DIR* proc = ::opendir("/proc");
  // A single entry rather than an empty list, so that every comparison with "no children" fails
  // when /proc cannot be read instead of passing silently.
  if (proc == nullptr) return {"cannot read /proc"};
  while (dirent* e = ::readdir(proc)) {
    // Only directories whose names start with a digit are processes; ".", ".." and names such as
    // "self" are skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string stat = ReadText(std::string("/proc/") + e->d_name + "/stat");
    // The stat line is "pid (name) state ppid ...", and a name can itself hold spaces or
    // parentheses, so the name runs from the first '(' to the last ')'.
    const size_t open = stat.find('('), close = stat.rfind(')');
    // The state sits at close + 2 and the parent pid starts at close + 4, so both must lie inside
    // the text: for "123 (sh) S 456 ...", close is 7, the state is 'S' at 9 and the pid "456"
    // starts at 11.
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    // A child that ended but was never reaped still shows here, with state 'Z'.
    const char state = stat[close + 2];
    const long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    // The web servers the tests start are children of this process too, so they are left out by
    // name and every other child counts against the test.
    if (ppid == ::getpid() && name != "tirvan-web")
      found.push_back(std::string(e->d_name) + " (" + name + ") " + state);
  }
  ::closedir(proc);
  return found;
}

// The libraries of /proc/self/maps whose names hold one of words.
std::set<std::string> MappedLibraries(const std::vector<std::string>& words) {
  std::set<std::string> found;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    // Lines backed by a file carry its path from the first '/'; anonymous mappings have none and
    // are skipped.
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    // Only the file's own name is matched, so a directory whose name holds a word does not count;
    // the set keeps one entry for a library mapped in several segments.
    for (const std::string& w : words)
      if (path.substr(path.rfind('/') + 1).find(w) != std::string::npos) found.insert(path);
  }
  return found;
}

std::string BuiltHelper() {
  // An empty string when the variable is unset, so a test that uses it finds no helper at that
  // path.
  const char* helper = std::getenv("TIRVAN_FETCH_PROGRAM");  // set by the test main
  return helper != nullptr ? helper : "";
}

class HttpFetchTest : public ::testing::Test {
 protected:
  // The environment outlives each test, so the helper path is put back and the two tuning
  // variables cleared; otherwise a scripted helper or a short margin set by one test would reach
  // the next.
  void TearDown() override {
    ::setenv("TIRVAN_FETCH_PROGRAM", m_helper.c_str(), 1);
    ::unsetenv("TIRVAN_FETCH_MARGIN_MS");
    ::unsetenv("TIRVAN_FETCH_STDERR_BYTES");
  }
  // tirvan-web over HTTPS (or plain HTTP) with manifest in site/.
  void Serve(const std::string& manifest, bool https = true) {
    std::string error;
    // The CA is shared among tests; a null result fails here with its error, and Https() must not
    // be called before this has succeeded.
    ca = support::SharedTestCa(&error);
    ASSERT_NE(ca, nullptr) << error;
    tmp.MakeDir("site");
    tmp.Write("site/manifest", manifest);
    std::vector<std::string> args = {"--manifest", tmp.Sub("site/manifest")};
    // The certificate and key are passed only for HTTPS; without them the same server answers
    // plain HTTP.
    if (https) args.insert(args.end(), {"--cert", ca->certFile, "--key", ca->keyFile});
    // The server's own log goes to web.log, and its text is printed when it fails to start.
    peer = std::make_unique<support::WebPeer>(TIRVAN_WEB_BIN, args, tmp.Sub("web.log"), https);
    ASSERT_TRUE(peer->ok()) << peer->Log();
  }
  // Dereferences ca, so it is only usable after Serve has set it.
  tray::FetchOptions Https() const {
    tray::FetchOptions o;
    o.httpsOnly = true;
    o.caFile = ca->caFile;
    return o;
  }

  // Taken once, at construction and before any test changes the variable, so TearDown can restore
  // the built helper.
  const std::string m_helper = BuiltHelper();
  support::TempDir tmp;
  const support::TestCa* ca = nullptr;
  std::unique_ptr<support::WebPeer> peer;
};

// The point of the helper: a page and a file over HTTPS arrive whole, yet libcurl and
// the TLS libraries never load into this process, and no helper stays behind.
TEST_F(HttpFetchTest, HttpsArrivesWithoutLibcurlOrTlsInThisProcess) {
  const std::vector<std::string> tls = {"libcurl", "libssl", "libcrypto", "libp11-kit", "libgnutls",
                                        "libnghttp2", "libssh", "libgssapi", "libldap"};
  // Taken before any transfer, so libraries the test program already maps for its own reasons do
  // not count; the check at the end is that the transfers add none.
  const std::set<std::string> before = MappedLibraries(tls);
  tmp.MakeDir("site");
  // 300000 bytes span many reads, and the trailing "end" shows that the last part arrived too.
  tmp.Write("site/data.bin", std::string(300000, 'x') + "end");
  Serve("/page body=the page\n/data.bin file=data.bin\n");
  tray::FetchResult page = tray::HttpGet(peer->base() + "/page", Https());
  EXPECT_TRUE(page.Good()) << page.error;
  EXPECT_EQ(page.body, "the page");
  const std::string path = tmp.Sub("data.bin");
  tray::FetchResult file = tray::HttpDownload(peer->base() + "/data.bin", path, Https());
  EXPECT_TRUE(file.Good()) << file.error;
  // A download goes only to its file; nothing of it comes back in body.
  EXPECT_TRUE(file.body.empty());
  EXPECT_EQ(ReadText(path), ReadText(tmp.Sub("site/data.bin")));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The downloaded file is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_EQ(MappedLibraries(tls), before);
  // Beyond adding nothing, libcurl and libssl must not be mapped here at all, whether or not the
  // test program had them before.
  EXPECT_EQ(MappedLibraries({"libcurl", "libssl"}), std::set<std::string>{});
  EXPECT_EQ(OurChildren(), std::vector<std::string>{});
  EXPECT_TRUE(tray::FetchHelperFound());
}

// The rules of a transfer hold through the helper: the page's and the file's limits, a
// link at the file's name, plain http, an authority the server's certificate is not of.
TEST_F(HttpFetchTest, TheLimitsAndRulesOfATransferHoldThroughTheHelper) {
  tmp.MakeDir("site");
  tmp.Write("site/big.bin", std::string(5000, 'b'));
  // A CA file that holds no certificate, for the last case.
  tmp.Write("other-ca.pem", "not a certificate\n");
  tmp.Write("mine.txt", "the user's own words\n");
  Serve("/big.bin file=big.bin\n/page body=the page\n");
  // A link at the download's name that points at a user's file; the check after the loop shows it
  // was never written through.
  ASSERT_EQ(::symlink(tmp.Sub("mine.txt").c_str(), tmp.Sub("link").c_str()), 0);
  const struct {
    const char* name;
    std::string url;
    std::string path;  // "": a page
    std::function<void(tray::FetchOptions&)> tweak;
    bool tooLarge;
    // An empty part is found in any text, so the last case only needs some error, which the check
    // that the error is not empty ensures.
    std::string error;  // a part of it
  } cases[] = {
      {"a page past maxBytes", "/big.bin", "", [](tray::FetchOptions& o) { o.maxBytes = 1000; }, true,
       "the page is too large"},
      {"a file past maxFileBytes", "/big.bin", tmp.Sub("big"), [](tray::FetchOptions& o) { o.maxFileBytes = 1000; },
       true, "more than 1000 bytes"},
      {"a symbolic link at the file's name", "/page", tmp.Sub("link"), nullptr, false, "cannot create"},
      {"plain http", "http://127.0.0.1:1/page", "", nullptr, false, "refused: not an https address"},
      {"an authority that cannot be read", "/page", "", [&](tray::FetchOptions& o) { o.caFile = tmp.Sub("other-ca.pem"); },
       false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tray::FetchOptions o = Https();
    if (c.tweak) c.tweak(o);
    // Paths starting with '/' go to the test server; the plain http address is used as it stands,
    // on a port where nothing listens.
    const std::string url = c.url[0] == '/' ? peer->base() + c.url : c.url;
    tray::FetchResult r = c.path.empty() ? tray::HttpGet(url, o) : tray::HttpDownload(url, c.path, o);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_FALSE(r.error.empty());
    // Even a page refused for its size hands back no more than maxBytes.
    EXPECT_LE(r.body.size(), o.maxBytes);
  }
  EXPECT_EQ(ReadText(tmp.Sub("mine.txt")), "the user's own words\n");
  // Both cases that name /page, the link and the unreadable authority, must fail before the server
  // sees any request for it.
  EXPECT_EQ(peer->Requests("/page"), 0);  // the certificate failed before any request
  EXPECT_EQ(OurChildren(), std::vector<std::string>{});
}

// Transfers on several threads at once each get their own answer.
TEST_F(HttpFetchTest, TransfersOnSeveralThreadsAtOnceEachGetTheirOwnPage) {
  Serve("/a body=page a\n/b body=page b\n/c body=page c\n/d body=page d\n");
  std::vector<std::future<std::string>> pages;
  for (const char* name : {"a", "b", "c", "d"}) {
    // Each thread takes its own name by value; peer and the fixture are shared by reference and
    // outlive the futures, which are all read below.
    pages.push_back(std::async(std::launch::async, [&, name] {
      std::string got;
      for (int i = 0; i < 3; ++i) {
        tray::FetchResult r = tray::HttpGet(peer->base() + "/" + name, Https());
        // A failure goes into the text, so a mismatch shows the helper's error instead of a
        // missing page.
        got += (r.Good() ? r.body : "failed: " + r.error) + ";";
      }
      return got;
    }));
  }
  for (const char* name : {"a", "b", "c", "d"}) {
    const std::string page = std::string("page ") + name + ";";
    // The futures were pushed in order a to d, so the letter gives the index: for "c", 'c' - 'a'
    // is 2.
    EXPECT_EQ(pages[static_cast<size_t>(*name - 'a')].get(), page + page + page);
  }
  EXPECT_EQ(OurChildren(), std::vector<std::string>{});
}

// A transfer in the middle of its wait (a server that never answers) ends promptly when
// its keepGoing is cleared: the helper is killed and reaped.
TEST_F(HttpFetchTest, AnAbortedTransferEndsPromptlyAndLeavesNoChild) {
  // The same abort is checked for a page and for a download.
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "a file" : "a page");
    uint16_t port = 0;
    // A listener that accepts but never answers; port 0 lets the system choose one, which is
    // written to port.
    const int listener = support::ListenTcp(0, 4, &port);
    ASSERT_GE(listener, 0);
    std::atomic<bool> keepGoing{true};
    tray::FetchOptions o;
    // Both limits are far past the two seconds allowed below, so only clearing keepGoing can end
    // the transfer in time.
    o.timeoutMs = 30000;
    o.connectTimeoutMs = 30000;
    o.keepGoing = &keepGoing;
    // No httpsOnly is set here, so plain http to the local listener is allowed.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/never";
    auto transfer = std::async(std::launch::async, [&] {
      return download ? tray::HttpDownload(url, tmp.Sub("never"), o) : tray::HttpGet(url, o);
    });
    // An accepted connection shows the helper is already in its transfer, so the abort lands
    // mid-wait and not before the helper has started.
    const int conn = support::AcceptWithin(listener, 10000);  // the helper is in the transfer
    EXPECT_GE(conn, 0);
    const auto start = Clock::now();
    keepGoing = false;
    // Five seconds only keeps a hung transfer from hanging the test; the real bound is the two
    // seconds checked next.
    ASSERT_EQ(transfer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    tray::FetchResult r = transfer.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "aborted");
    EXPECT_EQ(OurChildren(), std::vector<std::string>{});
    // Closed only if it was accepted; a failed accept has already failed the check above.
    if (conn >= 0) ::close(conn);
    ::close(listener);
  }
}

// A helper that is missing, dies, hangs, floods or says something else than its result
// line fails the transfer with a clear error, promptly, and leaves no child; this process
// goes on.
TEST_F(HttpFetchTest, AFaultyHelperFailsTheTransferWithAClearErrorAndLeavesNoChild) {
  // A well-formed success line; several cases send it and still must fail, for what comes with it.
  const std::string okLine = "tirvan-fetch-result ok=1 status=200 too-large=0 refused=0 error=";
  const struct {
    const char* name;
    // Each script writes the result line to descriptor 3 and a page to its standard output.
    std::string script;  // the helper's shell script; "": no helper at all
    bool download;
    std::string error;   // a part of it
    bool tooLarge;
  } cases[] = {
      {"missing", "", false, "cannot start", false},
      {"garbage for a result", "printf 'garbage\\n' >&3", false, "tirvan-fetch gave a garbled result", false},
      {"a result line without end", "head -c 100000 /dev/zero >&3; exec sleep 60", false,
       "tirvan-fetch gave a garbled result", false},
      {"more after the line", "printf '" + okLine + "\\nmore' >&3", false, "garbled", false},
      {"ok, but a failing exit", "printf '" + okLine + "\\n' >&3; exit 1", false, "garbled", false},
      {"a crash", "printf 'half a pa'; kill -SEGV $$", false, "tirvan-fetch ended by signal 11", false},
      {"no result at all", "exit 0", false, "tirvan-fetch ended without a result (exit status 0)", false},
      {"a hang past the time limit", "exec sleep 60", false, "tirvan-fetch took longer than 500 ms", false},
      {"a page past maxBytes, then silence", "head -c 100000 /dev/zero; exec sleep 60", false,
       "the page is too large", true},
      {"a download written to its output", "printf 'data'; printf '" + okLine + "\\n' >&3", true,
       "tirvan-fetch wrote a download to its output", false},
  };
  ::setenv("TIRVAN_FETCH_MARGIN_MS", "200", 1);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh, numbered path per case; for "missing" nothing is written there, so starting it
    // fails.
    const std::string helper = tmp.Sub("helper-" + std::to_string(++n));
    if (!c.script.empty()) {
      tmp.Write("helper-" + std::to_string(n), std::string("#!/bin/sh\n") + c.script + "\n");
      ASSERT_EQ(::chmod(helper.c_str(), 0700), 0);
    }
    ::setenv("TIRVAN_FETCH_PROGRAM", helper.c_str(), 1);
    tray::FetchOptions o;
    // A short time limit and a small page limit, so the hang and flood cases reach them quickly.
    o.timeoutMs = 300;
    o.maxBytes = 1000;
    const auto start = Clock::now();
    // Port 1 is never reached: the scripts do not connect, and the address only has to be one the
    // helper is given.
    tray::FetchResult r = c.download ? tray::HttpDownload("https://127.0.0.1:1/x", tmp.Sub("file"), o)
                                     : tray::HttpGet("https://127.0.0.1:1/x", o);
    // Several scripts sleep for 60 seconds, so ending within five shows the helper was stopped
    // rather than waited for.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    EXPECT_LE(r.body.size(), o.maxBytes);
    EXPECT_EQ(OurChildren(), std::vector<std::string>{});
    // After the missing case, the helper is reported as not found.
    if (c.script.empty()) {
      EXPECT_FALSE(tray::FetchHelperFound());
    }
  }
}

// The helper's own failure line passes through as it stands.
TEST_F(HttpFetchTest, TheHelpersResultLineIsTheResult) {
  // Each case is a result line and exit status, and what the transfer must report from them.
  const struct {
    const char* line;
    int exit;
    bool ok;
    long status;
    bool tooLarge;
    std::string error;
  } cases[] = {
      {"tirvan-fetch-result ok=1 status=404 too-large=0 refused=0 error=", 0, true, 404, false, ""},
      {"tirvan-fetch-result ok=0 status=0 too-large=0 refused=0 error=Could not connect", 1, false, 0, false,
       "Could not connect"},
      {"tirvan-fetch-result ok=0 status=200 too-large=1 refused=0 error=more than 9 bytes", 1, false, 200, true,
       "more than 9 bytes"},
      {"tirvan-fetch-result ok=1 status=2000 too-large=0 refused=0 error=", 0, false, 0, false,
       "tirvan-fetch gave a garbled result"},
      {"tirvan-fetch-result ok=1 status=200 too-large=0 error=", 0, false, 0, false,
       "tirvan-fetch gave a garbled result"},
      {"tirvan-fetch-result ok=2 status=200 too-large=0 refused=0 error=", 0, false, 0, false,
       "tirvan-fetch gave a garbled result"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string name = "helper-" + std::to_string(++n);
    // The line goes through printf's %s, so characters in it are printed as they stand and not
    // read as a format; 'body' goes to standard output first.
    tmp.Write(name, std::string("#!/bin/sh\nprintf 'body'\nprintf '%s\\n' '") + c.line + "' >&3\nexit " +
                        std::to_string(c.exit) + "\n");
    ASSERT_EQ(::chmod(tmp.Sub(name).c_str(), 0700), 0);
    ::setenv("TIRVAN_FETCH_PROGRAM", tmp.Sub(name).c_str(), 1);
    tray::FetchResult r = tray::HttpGet("https://127.0.0.1:1/x", tray::FetchOptions{});
    EXPECT_EQ(r.ok, c.ok);
    // A garbled line reports status 0 however valid its status field looked.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.tooLarge, c.tooLarge);
    EXPECT_EQ(r.error, c.error);
    // The page arrives in every case, even when the result line is refused.
    EXPECT_EQ(r.body, "body");
  }
}

// What the helper writes to its standard error lands in the tray's log, a line each,
// made printable; a flood of it is logged up to its limit and counted, and the transfer
// is as good as without it.
TEST_F(HttpFetchTest, TheHelpersStandardErrorGoesIntoTheTraysLogWithinItsLimit) {
  const std::string okLine = "tirvan-fetch-result ok=1 status=200 too-large=0 refused=0 error=";
  const std::string log = tmp.Sub("tray.log");
  // The log goes to a file in the test's own directory, read back after each case.
  ASSERT_TRUE(tray::InstallTrayLog(QString::fromStdString(log)));
  ::setenv("TIRVAN_FETCH_STDERR_BYTES", "2000", 1);
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> logged;  // each in the log after "tirvan-fetch[PID]: "
    std::string notLogged;
  } cases[] = {
      {"two lines and a last one without its end",
       "printf 'first words\\nsecond\\tone\\nno end' >&2; printf 'body'; printf '" + okLine + "\\n' >&3",
       {"first words", "second one", "no end"}, ""},
      {"a flood past the limit, written before and after the result",
       "head -c 3000 /dev/zero | tr '\\0' 'a' >&2; printf 'body'; printf '" + okLine +
           "\\n' >&3; head -c 200000 /dev/zero | tr '\\0' 'b' >&2",
       {std::string(1000, 'a'), "201000 more bytes on its standard error not logged"}, std::string(1000, 'b')},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "helper-" + std::to_string(++n);
    tmp.Write(name, "#!/bin/sh\n" + c.script + "\n");
    ASSERT_EQ(::chmod(tmp.Sub(name).c_str(), 0700), 0);
    ::setenv("TIRVAN_FETCH_PROGRAM", tmp.Sub(name).c_str(), 1);
    const tray::FetchResult r = tray::HttpGet("https://127.0.0.1:1/x", tray::FetchOptions{});
    // Flushed so the file holds every line before it is read.
    tray::FlushTrayLog();
    EXPECT_TRUE(r.Good()) << r.error;
    EXPECT_EQ(r.body, "body");
    EXPECT_EQ(OurChildren(), std::vector<std::string>{});
    const std::string text = ReadText(log);
    for (const std::string& line : c.logged) {
      EXPECT_NE(text.find("]: " + line), std::string::npos) << line.substr(0, 40) << " in:\n" << text.substr(0, 4000);
    }
    if (!c.notLogged.empty()) {
      EXPECT_EQ(text.find(c.notLogged), std::string::npos);
    }
    // About 203000 bytes reach standard error in the flood case, yet the log stays small.
    EXPECT_LT(text.size(), 8000u);  // the limit and the lines' heads
  }
}

// The result line is read as it is written and nothing else is taken: what a helper
// taken over by a hostile server could send the tray.
TEST(FetchWire, TheResultLineIsReadStrictlyAndWrittenReadably) {
  namespace wire = tray::fetchwire;
  // A failed result with every flag set and an error holding a newline, a tab, a DEL and 2000
  // bytes.
  wire::Result failed;
  failed.status = 503;
  failed.tooLarge = true;
  failed.refused = true;
  failed.error = std::string("two\nlines\tand\x7f") + std::string(2000, 'e');
  const std::string line = wire::FormatResult(failed);
  wire::Result back;
  ASSERT_TRUE(wire::ParseResult(line, &back)) << line;
  EXPECT_EQ(back.status, 503);
  EXPECT_TRUE(back.tooLarge && back.refused && !back.ok);
  // Control characters become spaces and the error is cut to kMaxFetchErrorBytes: "two lines and "
  // is 14 characters, so the 'e's fill the rest.
  EXPECT_EQ(back.error, "two lines and " + std::string(wire::kMaxFetchErrorBytes - 14, 'e'));

  // The accepted success line; each case below changes one thing in it or in its failing form.
  const std::string ok = "tirvan-fetch-result ok=1 status=200 too-large=0 refused=0 error=";
  const struct {
    std::string text;
    bool taken;
  } cases[] = {
      {ok + "\n", true},
      {ok, false},                              // no end of line
      {ok + "\n\n", false},                     // more after it
      {ok + "\r\n", false},                     // a control character
      {ok + "why\n", false},                   // ok with a reason
      {"tirvan-fetch-result ok=0 status=0 too-large=0 refused=0 error=\n", true},
      {"tirvan-fetch-result ok=0 status=007 too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0 status=1000 too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0 status= too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0 status=-1 too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0  status=0 too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0 status=0 refused=0 too-large=0 error=x\n", false},  // out of order
      {"tirvan-fetch-result ok=0 status=0 too-large=yes refused=0 error=x\n", false},
      {"Tirvan-fetch-result ok=0 status=0 too-large=0 refused=0 error=x\n", false},
      {"tirvan-fetch-result ok=0 status=0 too-large=0 refused=0 error=" +
           std::string(wire::kMaxFetchErrorBytes + 1, 'e') + "\n", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    wire::Result r;
    // A marker that a refused line must leave in place: a rejected parse changes nothing in the
    // result.
    r.error = "untouched";
    EXPECT_EQ(wire::ParseResult(c.text, &r), c.taken);
    if (!c.taken) {
      EXPECT_EQ(r.error, "untouched");
    }
  }
}

// tirvan-fetch run by hand with bad arguments: a clear message, exit status 2, no output.
TEST(FetchProgram, BadArgumentsGetAMessageAndExitStatus2) {
  const struct {
    std::vector<std::string> args;
    std::string message;  // a part of it
  } cases[] = {
      {{}, "no address given"},
      {{"--https-only"}, "no address given"},
      {{"--timeout-ms"}, "--timeout-ms needs a value"},
      {{"--timeout-ms", "soon", "https://127.0.0.1:1/"}, "--timeout-ms: not a number"},
      {{"--max-bytes", "-1", "https://127.0.0.1:1/"}, "--max-bytes: not a number"},
      {{"--low-speed-seconds", "5s", "https://127.0.0.1:1/"}, "--low-speed-seconds: not a number"},
      {{"--bogus", "1", "https://127.0.0.1:1/"}, "unknown option --bogus"},
      {{"https://127.0.0.1:1/a", "https://127.0.0.1:1/b"}, "one address only"},
      {{"--result-fd", "77", "https://127.0.0.1:1/"}, "descriptor 77 is not open"},
      {{"--result-fd", "1", "https://127.0.0.1:1/"}, "standard output holds the page"},
      {{"--output", "", "https://127.0.0.1:1/"}, "an empty path"},
  };
  support::TempDir tmp;
  for (const auto& c : cases) {
    std::string shown;
    // Each argument is bracketed so an empty one shows in the trace.
    for (const std::string& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    // argv[0] is the helper's own path, which posix_spawn also runs.
    std::vector<std::string> args = {BuiltHelper()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // posix_spawn needs non-const char*; args outlives every use of argv in this iteration.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // Standard output and standard error go to files, truncated for each case, so each case reads
    // only its own output.
    ASSERT_EQ(::posix_spawn_file_actions_init(&actions), 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, tmp.Sub("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::posix_spawn_file_actions_addopen(&actions, 2, tmp.Sub("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // The helper runs with this process's environment.
    ASSERT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // Waiting reaps the helper and gives its exit status.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    // A bad argument must produce no page on standard output.
    EXPECT_EQ(tmp.Read("out"), "");
    const std::string err = tmp.Read("err");
    // rfind at position 0 tests that the message starts with the program's name.
    EXPECT_EQ(err.rfind("tirvan-fetch: ", 0), 0u) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
}

}  // namespace
