// The release notes and the banner page as fetched from tirvan-web, and the local banner.
#include <gtest/gtest.h>

#include <QFile>
#include <QString>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "banner.h"
#include "platform/service_manager.h"
#include "hermetic.h"
#include "process.h"
#include "release_notes.h"
#include "settings_store.h"
#include "support/temp_dir.h"
#include "support/web_peer.h"
#include "updater.h"
#include "web_config.h"

namespace {

// ParseReleaseNotes yields the notes only when the top level is an object whose "data" is an
// object holding a string "text"; the escaped newline comes back as a real line break.
TEST(ReleaseNotes, OnlyAStringAtDataTextIsTheNotes) {
  EXPECT_EQ(tray::ParseReleaseNotes(R"({"data":{"text":"新版本\n- faster"}})").value_or(QString()),
            QStringLiteral("新版本\n- faster"));
  // Each of these fails a different step: empty input, input that is not JSON, a number for the
  // text, a string for "data", "text" at the top level, an array at the top level, and an object
  // cut off before its closing brace.
  for (const char* bad : {"", "not json", R"({"data":{"text":3}})", R"({"data":"text"})",
                          R"({"text":"x"})", R"(["data"])", R"({"data":{"text":"x")"}) {
    EXPECT_FALSE(tray::ParseReleaseNotes(bad).has_value()) << bad;
  }
  // An invalid byte inside the text is dropped, not turned into another character.
  EXPECT_EQ(tray::ParseReleaseNotes("{\"data\":{\"text\":\"a\xff" "b\"}}").value_or(QStringLiteral("?")),
            QStringLiteral("ab"));
}

// Index 0 picks ch, 1 en and 2 tw; the out-of-range 3 and the negative -1 both fall back to en.
TEST(LocalBanner, EachLanguageHasItsPictureAndAnyOtherIndexIsEnglish) {
  EXPECT_EQ(tray::LocalBannerPicture(0), QStringLiteral(":/banner/ch.png"));
  EXPECT_EQ(tray::LocalBannerPicture(1), QStringLiteral(":/banner/en.png"));
  EXPECT_EQ(tray::LocalBannerPicture(2), QStringLiteral(":/banner/tw.png"));
  EXPECT_EQ(tray::LocalBannerPicture(3), QStringLiteral(":/banner/en.png"));
  EXPECT_EQ(tray::LocalBannerPicture(-1), QStringLiteral(":/banner/en.png"));
  // The page shows the same picture as a qrc: URL, with no margin, so the image fills the view
  // edge to edge.
  EXPECT_EQ(tray::LocalBannerHtml(2),
            QStringLiteral("<html><body style=\"margin: 0px;\"><img src=\"qrc:/banner/tw.png\">"
                           "</body></html>"));
}

// Each test starts a tirvan-web process through Serve and points the global web config at it; all
// tests share one test CA, and TearDown points the config away again.
class PagesTest : public ::testing::Test {
 protected:
  // The CA is made once for the whole suite and kept in s_ca, so every Serve signs with the same
  // certificate and key.
  static void SetUpTestSuite() {
    std::string error;
    s_ca = support::SharedTestCa(&error);
    ASSERT_NE(s_ca, nullptr) << error;
  }
  // Serves manifest over HTTPS (or plain HTTP) and points the web address at it.
  void Serve(const std::string& manifest, bool https = true) {
    // The manifest lives in the test's temp folder, so the server reads its routes from disk.
    tmp.Write("manifest", manifest);
    std::vector<std::string> args = {"--manifest", tmp.Sub("manifest")};
    // Only the HTTPS server gets the certificate and key; without them it answers plain HTTP.
    if (https) args.insert(args.end(), {"--cert", s_ca->certFile, "--key", s_ca->keyFile});
    // Each server logs to its own numbered file (web-1.log, then web-2.log), so a second Serve in
    // one test does not overwrite the first server's log.
    peer = std::make_unique<support::WebPeer>(TIRVAN_WEB_BIN, args,
                                              tmp.Sub("web-" + std::to_string(++servers) + ".log"), https);
    ASSERT_TRUE(peer->ok()) << peer->Log();
    tray::WebConfig c;
    c.webBase = QString::fromStdString(peer->base());
    c.caFile = QString::fromStdString(s_ca->caFile);
    // The fetch functions read this global config, so it must be set after the peer is up and its
    // base is known.
    tray::SetWebConfig(c);
  }
  // Resetting here keeps the next test from reaching a server that has already stopped.
  void TearDown() override { traytest::UseNoWebServer(); }
  static const support::TestCa* s_ca;
  support::TempDir tmp;
  int servers = 0;
  std::unique_ptr<support::WebPeer> peer;
};

const support::TestCa* PagesTest::s_ca = nullptr;

TEST_F(PagesTest, ReleaseNotesFollowTheLanguageAndFailOnErrorsAndTimeOuts) {
  // Language index 0 asks for L=cn, 1 for L=en and 2 for L=tw; the tw answer is held back 3000 ms,
  // and the bare path answers 404.
  Serve("/tirvan/update-pc.html?L=cn body={\"data\":{\"text\":\"简体\"}}\n"
        "/tirvan/update-pc.html?L=en body={\"data\":{\"text\":\"English\"}}\n"
        "/tirvan/update-pc.html?L=tw delay=3000 body={\"data\":{\"text\":\"繁體\"}}\n"
        "/tirvan/update-pc.html status=404 body={\"data\":{\"text\":\"error page\"}}\n");
  EXPECT_EQ(tray::FetchReleaseNotes(0).value_or(QString()), QStringLiteral("简体"));
  EXPECT_EQ(tray::FetchReleaseNotes(1).value_or(QString()), QStringLiteral("English"));
  auto start = std::chrono::steady_clock::now();
  // With a 300 ms limit the fetch gives up long before the 3000 ms delay; the 2500 ms bound shows
  // it did not wait for the answer.
  EXPECT_FALSE(tray::FetchReleaseNotes(2, 300).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  // Index 7 maps to no language, so the request has no query and gets the 404 route; its body is
  // valid notes JSON, but the status alone makes it fail.
  EXPECT_FALSE(tray::FetchReleaseNotes(7).has_value());  // no query: the 404 page
  EXPECT_EQ(peer->Requests("/tirvan/update-pc.html?L=cn"), 1);
  EXPECT_EQ(peer->Requests("/tirvan/update-pc.html?L=en"), 1);
  // The server logs the tw request only when it answers, about 3000 ms in, so a plain count here
  // could still be 0.
  EXPECT_TRUE(peer->WaitRequests("/tirvan/update-pc.html?L=tw", 1, 5000));  // logged when answered
  // Requests counts the exact path with its query, so the bare path counts the one request from
  // index 7 only.
  EXPECT_EQ(peer->Requests("/tirvan/update-pc.html"), 1);
}

TEST_F(PagesTest, TheBannerPageIsHadOnlyFromA200Answer) {
  Serve("/tirvan/bannerpc?L=en body=<p>banner en</p>\n"
        "/tirvan/bannerpc?L=cn status=500 body=<p>oops</p>\n");
  tray::WebConfig c = tray::CurrentWebConfig();
  EXPECT_EQ(tray::FetchBannerPage(tray::BannerUrl(c, 1), 5000, nullptr).value_or(QString()),
            QStringLiteral("<p>banner en</p>"));
  // A 500 answer that has a body still gives no page.
  EXPECT_FALSE(tray::FetchBannerPage(tray::BannerUrl(c, 0), 5000, nullptr).has_value());
  // Index 2 asks for L=tw, which this manifest lacks.
  EXPECT_FALSE(tray::FetchBannerPage(tray::BannerUrl(c, 2), 5000, nullptr).has_value());  // 404
}

// A web address of http:// (a setting, or a redirect of the server) gets no page at all:
// the banner, the release notes and the version page are asked for over HTTPS only, so
// the plain server never even sees a request.
TEST_F(PagesTest, EveryPageIsRefusedOverPlainHttpAndNothingIsAsked) {
  // The last argument, false, starts this server over plain HTTP.
  Serve("/tirvan/bannerpc?L=en body=<p>plain banner</p>\n"
        "/tirvan/update-pc.html?L=en body={\"data\":{\"text\":\"plain notes\"}}\n"
        "/tirvan/update-pc.html body={\"version\":\"9.0\",\"down\":\"d\",\"md5\":\"m\",\"size\":\"1\"}\n",
        false);
  // The plain base is kept so the HTTPS server started later can redirect to it.
  const std::string plain = peer->base();
  const tray::WebConfig c = tray::CurrentWebConfig();
  EXPECT_FALSE(tray::FetchBannerPage(tray::BannerUrl(c, 1), 5000, nullptr).has_value());
  // An upper-case scheme is refused as well.
  EXPECT_FALSE(tray::FetchBannerPage(QStringLiteral("HTTP://127.0.0.1:%1/tirvan/bannerpc?L=en")
                                         .arg(peer->port()), 5000, nullptr).has_value());
  EXPECT_FALSE(tray::FetchReleaseNotes(1).has_value());
  tray::UpdaterOptions o;
  o.dataFolder = QString::fromStdString(tmp.Sub("data"));
  // The version check goes through the same rule as the banner and the notes.
  EXPECT_FALSE(tray::CUpdater(o).FetchVersionInfo().has_value());
  // Serve replaces peer, so moving the plain server out keeps it running as a redirect target and
  // keeps its log readable.
  auto plainPeer = std::move(peer);

  // An HTTPS server that redirects each page to the plain one: refused as well.
  Serve("/tirvan/bannerpc?L=en location=" + plain + "/tirvan/bannerpc?L=en\n"
        "/tirvan/update-pc.html?L=en location=" + plain + "/tirvan/update-pc.html?L=en\n");
  const tray::WebConfig s = tray::CurrentWebConfig();
  EXPECT_FALSE(tray::FetchBannerPage(tray::BannerUrl(s, 1), 5000, nullptr).has_value());
  EXPECT_FALSE(tray::FetchReleaseNotes(1).has_value());
  // The HTTPS server saw each page once; the redirect to plain HTTP was not followed.
  EXPECT_EQ(peer->Requests("/tirvan/bannerpc?L=en"), 1);
  EXPECT_EQ(peer->Requests("/tirvan/update-pc.html?L=en"), 1);
  const std::string plainLog = plainPeer->Log();
  // No GET in the plain server's log means no fetch reached it, whether direct or by redirect.
  EXPECT_EQ(plainLog.find("GET "), std::string::npos) << plainLog;
}

}  // namespace

namespace {

// Records each notice by name, in order, so a test can compare the whole flow at once.
class NoticeCallback final : public tray::IUpdateCallback {
 public:
  void NotifyInstall() override { events.push_back("install"); }
  void NotifyNoUpdate() override { events.push_back("none"); }
  void AskNotice() override { events.push_back("ask"); }
  void NotifyDownloaded() override {
    events.push_back("downloaded");
    // Once a download is reported, the updater is told at once that it was handled; with that, the
    // flow reaches "install".
    if (updater) updater->DownloadedHandled();
  }
  void NotifyCheckFailed() override { events.push_back("failed"); }
  tray::CUpdater* updater = nullptr;
  std::vector<std::string> events;  // written by the checker only, read after it ended
};

// The routes the run script serves (scripts/run-lib.sh's web_manifest), written to out:
// the version page offers version, or with demo the site's newer one.
void RunScriptManifest(const std::string& version, bool demo, const std::string& out) {
  // The bash script gets $0 as the source folder, $1 as the version, $2 as the demo flag ("1" or
  // "0") and $3 as the output path; the command is given 20000 to finish.
  platform::CommandResult r = platform::RunCommand(
      {"bash", "-c", "source \"$0\"/scripts/run-lib.sh && web_manifest \"$0\"/peers/web/site \"$1\" \"$2\" \"$3\"",
       TIRVAN_SOURCE_DIR, version, demo ? "1" : "0", out},
      20000);
  // This fatal assertion only leaves this function, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
}

// Serves the shipped site folder as the root, plus the manifest's routes, over HTTPS with the
// given CA's certificate and key.
std::unique_ptr<support::WebPeer> ServeRunScriptSite(const support::TempDir& tmp, const support::TestCa& ca,
                                                     const std::string& manifest, const std::string& log) {
  return std::make_unique<support::WebPeer>(
      TIRVAN_WEB_BIN,
      std::vector<std::string>{"--root", TIRVAN_WEB_SITE, "--manifest", manifest, "--cert", ca.certFile, "--key",
                               ca.keyFile},
      tmp.Sub(log), true);
}

// The run script's demo offers the version that is installed, so the update question does
// not come at every start; asked for the update demo, it offers a newer one.
TEST(ShippedSite, TheRunScriptOffersTheInstalledVersionUnlessAskedForTheUpdateDemo) {
  support::TempDir tmp;
  support::TestCa ca;
  std::string error;
  ASSERT_TRUE(support::MakeTestCa(tmp.path(), &ca, &error)) << error;
  tmp.MakeDir("data");
  tray::FileSettingsStore store(QString::fromStdString(tmp.Sub("settings.ini")));
  ASSERT_TRUE(store.CreateKey());
  // The build's version as the run script reads it (x.y.z), the program's as it compares.
  const QString own = tray::ProgramVersion();
  const std::string built = own.section(QLatin1Char('.'), 0, 2).toStdString();
  for (bool demo : {false, true}) {
    SCOPED_TRACE(demo ? "update demo" : "plain demo");
    const std::string manifest = tmp.Sub(demo ? "demo.manifest" : "plain.manifest");
    ASSERT_NO_FATAL_FAILURE(RunScriptManifest(built, demo, manifest));
    auto peer = ServeRunScriptSite(tmp, ca, manifest, demo ? "demo.log" : "plain.log");
    ASSERT_TRUE(peer->ok()) << peer->Log();
    tray::WebConfig c;
    // The web and blog addresses both point at the one peer.
    c.webBase = c.blogBase = QString::fromStdString(peer->base());
    c.caFile = QString::fromStdString(ca.caFile);
    tray::SetWebConfig(c);
    tray::UpdaterOptions o;
    o.dataFolder = QString::fromStdString(tmp.Sub("data"));
    tray::CUpdater updater(o);
    std::optional<std::string> page = updater.FetchVersionInfo();
    ASSERT_TRUE(page) << peer->Log();
    const tray::UpdateInfo offer = tray::CUpdater::ParseVersionInfo(*page);
    EXPECT_TRUE(offer.Complete()) << *page;
    // Only the update demo's offer is newer than the program's own version; the plain demo offers
    // the installed one.
    EXPECT_EQ(tray::CUpdater::IsNewerVersion(own.toStdString(), offer.version), demo) << own.toStdString() << " / " << offer.version;
  }
  // The config still points at this loop's last peer, which is gone once the test ends.
  traytest::UseNoWebServer();
}

// The folder the run script serves for the update demo: every page the tray program asks
// for is there, and its installer runs and leaves its mark.
TEST(ShippedSite, ServesEveryPageAndAnInstallerThatRunsOverHttps) {
  support::TempDir tmp;
  support::TestCa ca;
  std::string error;
  ASSERT_TRUE(support::MakeTestCa(tmp.path(), &ca, &error)) << error;
  // An old version, 0.1.0, with the demo flag makes the site offer a newer installer.
  ASSERT_NO_FATAL_FAILURE(RunScriptManifest("0.1.0", true, tmp.Sub("manifest")));
  auto served = ServeRunScriptSite(tmp, ca, tmp.Sub("manifest"), "web.log");
  support::WebPeer& peer = *served;
  ASSERT_TRUE(peer.ok()) << peer.Log();
  tray::WebConfig c;
  c.webBase = c.blogBase = QString::fromStdString(peer.base());
  c.caFile = QString::fromStdString(ca.caFile);
  tray::SetWebConfig(c);

  for (int language = 0; language < 3; ++language) {
    EXPECT_TRUE(tray::FetchReleaseNotes(language).has_value()) << language;
    EXPECT_TRUE(tray::FetchBannerPage(tray::BannerUrl(c, language), 5000, nullptr).has_value());
  }
  // FetchBannerPage fetches any page over HTTPS here, so every link the program opens is checked
  // to exist on the site.
  for (const QString& url : {tray::DownloadPageUrl(c), tray::FaqPageUrl(c), tray::ChangePasswordUrl(c),
                             tray::FeedbackPageUrl(c), tray::ResolveWebUrl(c, QStringLiteral("/")),
                             tray::ResolveWebUrl(c, QStringLiteral("/register.html?L=en")),
                             tray::ResolveWebUrl(c, QStringLiteral("/forgetpw.html?L=en"))})
    EXPECT_TRUE(tray::FetchBannerPage(url, 5000, nullptr).has_value()) << url.toStdString();

  tmp.MakeDir("data");
  tray::FileSettingsStore store(QString::fromStdString(tmp.Sub("settings.ini")));
  ASSERT_TRUE(store.CreateKey());
  // UpdateNotice set to 1 keeps the update question away, so the events hold no "ask".
  ASSERT_TRUE(store.SetDword(QStringLiteral("UpdateNotice"), 1));
  tray::UpdaterOptions o;
  o.dataFolder = QString::fromStdString(tmp.Sub("data"));
  // This own version sits below the demo's offer, so the check downloads an installer.
  o.ownVersion = QStringLiteral("0.1.0.0");
  NoticeCallback cb;
  {
    tray::CUpdater updater(o);
    cb.updater = &updater;
    updater.SetCallback(&cb);
    updater.SetSettingsStore(&store);
    ASSERT_TRUE(updater.StartCheck(false));
    ASSERT_TRUE(updater.WaitIdle(20000));
    EXPECT_EQ(cb.events, (std::vector<std::string>{"downloaded", "install"}));
    tray::QtProcessLauncher launcher;
    ASSERT_TRUE(updater.StartInstaller(launcher));
  }
  // The installer marks that it ran by writing this file into the data folder.
  const std::string mark = tmp.Sub("data/installer-ran");
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Checks every 10 ms for up to 10 s, since the installer runs on its own after the start.
  while (!QFile::exists(QString::fromStdString(mark)) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(QFile::exists(QString::fromStdString(mark)));
  traytest::UseNoWebServer();
}

}  // namespace
