/*
 * Drives LogonFlow with a scripted fake service and a recording fake view, and checks what the
 * user is told and what the service is asked. FakeService returns log-on states one per poll from
 * a queue and counts log-ons, log-outs and fetches; FakeView records message boxes, balloons,
 * held-station notices, data-folder choices and poll intervals. ArmPoll only records the interval,
 * so each test drives the timer itself by calling PollTick. Each test starts from a fresh service
 * and view, built before the flow that holds them.
 */
#include "logon_flow.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace {

using tray::LoginInfo;

// The service as the flow sees it: scripted log-on states, recorded requests.
struct FakeService final : tray::IUIData {
  // Popped only while more than one remains, so the last state answers every later poll; it must
  // not be empty when the flow polls.
  std::deque<int> statuses;  // one per poll; the last one repeats
  int mobile = tray::kMobileNoDevice;
  // What GetLogOnInfo hands back; zeroed by default, an account the flow has to treat as none.
  LoginInfo stored{};
  // Empty makes GetDefShare answer kDefShareEmpty; any text answers kDefShareSet and is given as
  // the folder.
  std::string def;
  // What LogOn returns; the hash test sets it to -1.
  int logOnResult = 0;
  int logOns = 0, logOuts = 0, shares = 0, transLogs = 0;

  // Fixed counts: the fake lives in the test and is never freed through Release.
  int AddRef() override { return 1; }
  int Release() override { return 1; }
  void SetCallback(tray::IUIDataCallBack*) override {}
  void ClearCallback() override {}
  int LogOn(LoginInfo*, int) override {
    ++logOns;
    return logOnResult;
  }
  int LogOut() override {
    ++logOuts;
    return 0;
  }
  int GetLogOnInfo(LoginInfo* login) override {
    *login = stored;
    return 0;
  }
  int GetDefShare(std::string* root) override {
    *root = def;
    return def.empty() ? tray::kDefShareEmpty : tray::kDefShareSet;
  }
  int SetDefShare(const tray::DefaultFolders&) override { return 0; }
  // Counts the fetch and returns 0, through the comma operator.
  int GetShare() override { return ++shares, 0; }
  int SetShare(const std::vector<std::string>*, const std::vector<std::string>*) override { return 0; }
  int GetLogOnStatus() override {
    int s = statuses.front();
    if (statuses.size() > 1) statuses.pop_front();
    return s;
  }
  int GetMobileState() override { return mobile; }
  int SetHost(const std::string&) override { return 0; }
  int GetTransLog() override { return ++transLogs, 0; }
  int GetPath(const std::string&) override { return 0; }
  int GetSysType() override { return 2; }
  int ReplyDeviceLogin(const tray::ConnectResult*) override { return 0; }
};

struct FakeView final : tray::ILogonView {
  std::vector<std::string> boxes, balloons;
  // One entry per notice, so a notice given twice shows twice.
  std::vector<int> heldTold;  // the keep days of each "held by another account"
  int loginShown = 0, loginHidden = 0, settingsHidden = 0, cleared = 0;
  std::vector<int> polls;
  std::vector<std::string> folders;
  QString account;
  // The answer ConfirmSwitch gives, to test both the cancel and the ok paths.
  bool confirm = true;
  void ShowMessage(const char* key) override { boxes.emplace_back(key); }
  void ShowBalloon(const char* key) override { balloons.emplace_back(key); }
  void ShowStationHeld(int keepDays) override { heldTold.push_back(keepDays); }
  void ShowLoginWindow(const LoginInfo*) override { ++loginShown; }
  void FillLoginWindow(const LoginInfo&) override {}
  void HideLoginWindow() override { ++loginHidden; }
  void HideSettings() override { ++settingsHidden; }
  void ShowAccount(const QString& a) override { account = a; }
  void RefreshStatus() override {}
  void ApplyDataFolder(const std::string& d) override { folders.push_back(d); }
  // Recorded in the same list as applied folders, so the order of choices and "no folder" shows in
  // one comparison.
  void NoDataFolder() override { folders.push_back("<none>"); }
  void ClearFetchedRows() override { ++cleared; }
  bool ConfirmSwitch() override { return confirm; }
  void ArmPoll(int ms) override { polls.push_back(ms); }
};

// The info is zeroed and at most size - 1 bytes are copied, so both fields stay terminated; a
// longer account is cut.
LoginInfo Login(const char* account, const char* password = "secret1") {
  LoginInfo info{};
  std::strncpy(info.account, account, sizeof info.account - 1);
  std::strncpy(info.password, password, sizeof info.password - 1);
  return info;
}

class LogonFlowTest : public ::testing::Test {
 protected:
  void Poll(int n = 1) {
    for (int i = 0; i < n; ++i) flow.PollTick();
  }
  FakeService service;
  FakeView view;
  // Declared after service and view, so both are built before the flow that refers to them.
  tray::LogonFlow flow{service, view};
};

// A stored account: the flow shows it and waits for the service, sends no log-on, shows no login
// window, applies the folder and polls after 2000 ms.
TEST_F(LogonFlowTest, StartUpWithAStoredAccountWaitsForTheServicesOwnLogOn) {
  service.stored = Login("a@b.cn");
  service.def = "/home/u/Tirvan";
  flow.StartUpLogOn();
  EXPECT_EQ(flow.logOnState(), tray::kLoggingOn);
  EXPECT_EQ(view.account, QStringLiteral("a@b.cn"));
  EXPECT_EQ(view.loginShown, 0);
  EXPECT_EQ(service.logOns, 0);
  EXPECT_EQ(view.folders, std::vector<std::string>{"/home/u/Tirvan"});
  EXPECT_EQ(view.polls, std::vector<int>{2000});
}

TEST_F(LogonFlowTest, OnlyAnAnswerWithoutAFolderChoosesOne) {
  flow.StartUpLogOn();  // the fake answers "no folder"
  EXPECT_EQ(view.folders, std::vector<std::string>{"<none>"});
}

TEST_F(LogonFlowTest, AServiceThatLogsOnByItselfAfterStartUpGivesItsAccount) {
  flow.StartUpLogOn();  // not answering yet: no account, the login window shows
  EXPECT_EQ(view.loginShown, 1);
  service.stored = Login("a@b.cn");
  // The service now reports logged on; one poll takes its account, hides the login window and
  // fetches once.
  service.statuses = {tray::kLoggedOn};
  Poll();
  EXPECT_EQ(view.account, QStringLiteral("a@b.cn"));
  EXPECT_EQ(view.loginHidden, 1);
  EXPECT_EQ(service.shares, 1);
}

TEST_F(LogonFlowTest, AFullAccountFieldCountsAsNone) {
  LoginInfo full{};
  std::memset(full.account, 'a', sizeof full.account);  // no terminating zero
  service.stored = full;
  flow.StartUpLogOn();
  EXPECT_EQ(view.loginShown, 1);
  // An account with no terminating zero is not read as one.
  EXPECT_EQ(flow.logOnState(), tray::kNoAccount);
}

TEST_F(LogonFlowTest, AWrongPasswordIsReportedOnceAndTheServicesOwnFailuresNever) {
  service.statuses = {tray::kWrongAccount};
  flow.OnLogOn(Login("a@b.cn"), 1);
  EXPECT_EQ(service.logOns, 1);
  // Four polls all see kWrongAccount, yet one box is shown and the login window once.
  Poll(4);
  EXPECT_EQ(view.boxes, std::vector<std::string>{"MSGBOX_IDORPWERROR"});
  EXPECT_EQ(view.loginShown, 1);

  // A good log-on, then the service's periodic re-log-on fails: only the icon shows it.
  service.statuses = {tray::kLoggedOn, tray::kLoggedOn, tray::kWrongAccount, tray::kCentralUnreachable,
                      tray::kLogOnOther};
  flow.OnLogOn(Login("a@b.cn", "right12"), 1);
  Poll(6);
  // Still the one box from before: the failures after the good log-on tell nothing in a box or
  // balloon.
  EXPECT_EQ(view.boxes.size(), 1u);
  EXPECT_TRUE(view.balloons.empty());
  // The last state in the queue repeats, so it is the one left.
  EXPECT_EQ(flow.logOnState(), tray::kLogOnOther);
}

TEST_F(LogonFlowTest, ReportsByStatus) {
  struct Case {
    int status;
    const char* box;
    const char* balloon;
    int loginShown;
  };
  const Case cases[] = {
      {tray::kWrongAccount, "MSGBOX_IDORPWERROR", nullptr, 1},
      {tray::kBadChars, "MSGBOX_CONNECTFAIL", nullptr, 1},
      {tray::kLogOnOther, "MSGBOX_CONNECTFAIL", nullptr, 1},
      {tray::kCentralUnreachable, nullptr, "MSGBOX_CONNECTFAIL", 0},
      {tray::kLogOnUnknown, nullptr, nullptr, 0},
      {tray::kNoConnection, nullptr, nullptr, 0},
  };
  for (const Case& c : cases) {
    FakeService s;
    FakeView v;
    tray::LogonFlow f(s, v);
    s.statuses = {c.status};
    f.OnLogOn(Login("a@b.cn"), 1);
    f.PollTick();
    f.PollTick();  // reported on the tick after the one that saw it
    EXPECT_EQ(v.boxes, c.box ? std::vector<std::string>{c.box} : std::vector<std::string>{}) << c.status;
    EXPECT_EQ(v.balloons, c.balloon ? std::vector<std::string>{c.balloon} : std::vector<std::string>{})
        << c.status;
    EXPECT_EQ(v.loginShown, c.loginShown) << c.status;
    // Only the statuses that told nothing leave a report still armed.
    EXPECT_EQ(f.reportArmed(), c.box == nullptr && c.balloon == nullptr) << c.status;
  }
}

// The central server holds the PC for another account: the user is told once each time the
// state comes, with when the PC comes free, whether the log-on was the user's or the
// service's own; the state stays for the icon, and the service's retries tell nothing new.
TEST_F(LogonFlowTest, APcHeldByAnotherAccountIsToldOnceWithWhenItComesFree) {
  struct Case {
    const char* name;
    bool usersLogOn;
    std::deque<int> statuses;
    std::vector<int> told;
  } cases[] = {
      {"the user's log-on", true, {tray::kStationHeld}, {7}},
      {"the service's own", false, {tray::kLoggedOn, tray::kLoggedOn, tray::kStationHeld}, {7}},
      {"held, free, held again", true,
       {tray::kStationHeld, tray::kStationHeld, tray::kLoggedOn, tray::kStationHeld}, {7, 7}},
  };
  // Each case needs fresh fakes and a fresh flow.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService s;
    FakeView v;
    tray::LogonFlow f(s, v);
    s.statuses = c.statuses;
    if (c.usersLogOn) {
      f.OnLogOn(Login("a@b.cn"), 1);
    } else {
      s.stored = Login("a@b.cn");
      f.StartUpLogOn();
    }
    // Eight ticks outlast every queue, so the last state repeats several times and must not be
    // told again.
    for (int i = 0; i < 8; ++i) f.PollTick();
    // The days come from the flow; each arrival of the held state is told once, so "held, free,
    // held again" tells twice.
    EXPECT_EQ(v.heldTold, c.told);
    EXPECT_TRUE(v.boxes.empty());
    EXPECT_TRUE(v.balloons.empty());
    EXPECT_EQ(v.loginShown, 0);
    EXPECT_EQ(f.logOnState(), tray::kStationHeld);
    EXPECT_FALSE(f.reportArmed());
  }
}

TEST_F(LogonFlowTest, NoReplyHeadWhileLoggingOnSlowsThePoll) {
  service.statuses = {tray::kNoReplyHead, tray::kLoggedOn};
  flow.OnLogOn(Login("a@b.cn"), 1);
  Poll();
  EXPECT_EQ(flow.logOnState(), tray::kLoggingOn);
  Poll();
  // The first poll saw kNoReplyHead and the next was armed at 5000 ms; back to 2000 ms once logged
  // on.
  EXPECT_EQ(view.polls, (std::vector<int>{5000, 2000}));
  EXPECT_EQ(flow.logOnState(), tray::kLoggedOn);
}

TEST_F(LogonFlowTest, FetchesOncePerAccountAndPausesWhileADeviceWaits) {
  service.statuses = {tray::kLoggedOn};
  service.def = "/data/Tirvan";
  flow.OnLogOn(Login("a@b.cn"), 1);
  // Three polls of a logged-on state fetch the shares and transfer log once and clear the fetched
  // rows once.
  Poll(3);
  EXPECT_EQ(service.shares, 1);
  EXPECT_EQ(service.transLogs, 1);
  EXPECT_EQ(view.cleared, 1);

  // While a device waits for approval, polls change nothing: the kWrongAccount below is not taken.
  flow.SetMobileState(tray::kMobileAwaitingApproval);
  service.statuses = {tray::kWrongAccount};
  Poll(3);
  EXPECT_EQ(flow.logOnState(), tray::kLoggedOn);  // paused
  flow.SetMobileState(tray::kMobileNoDevice);

  // Another account logs on after a failure: it gets its own folders.
  service.statuses = {tray::kLoggedOn};
  flow.OnLogOn(Login("other@b.cn"), 1);
  Poll(2);
  // A different account fetches its own folders.
  EXPECT_EQ(service.shares, 2);
  // The same account again: nothing is fetched twice.
  flow.ReLogOn();
  Poll(2);
  EXPECT_EQ(service.shares, 2);
}

TEST_F(LogonFlowTest, SwitchAccountOnlyOnOk) {
  service.statuses = {tray::kLoggedOn};
  flow.OnLogOn(Login("a@b.cn"), 1);
  Poll(2);
  view.confirm = false;
  // Cancel: nothing is logged out and no switch starts.
  flow.OnSwitchAccount();
  EXPECT_EQ(service.logOuts, 0);
  EXPECT_FALSE(flow.switching());

  view.confirm = true;
  int shown = view.loginShown;
  flow.OnSwitchAccount();
  EXPECT_EQ(service.logOuts, 1);
  EXPECT_TRUE(flow.switching());
  // A confirmed switch logs out, forgets what was fetched and shows the login window.
  EXPECT_FALSE(flow.fetched());
  EXPECT_EQ(view.loginShown, shown + 1);
  flow.OnLogOn(Login("a@b.cn"), 1);
  // A log-on ends the switch.
  EXPECT_FALSE(flow.switching());
  Poll(2);
  // The same account fetches again, since the switch forgot the earlier fetch.
  EXPECT_EQ(service.shares, 2);  // fetched again after the switch
}

TEST_F(LogonFlowTest, NetworkDownAndUpLogsOnAgainWithTheSavedRecord) {
  // A 22-character password, kept with the record used again when the network comes back.
  flow.OnLogOn(Login("a@b.cn", "0123456789012345678901"), 1);
  flow.OnNetworkDown();
  flow.OnNetworkDown();
  // Two downs tell the user once, and leave no account and no report armed.
  EXPECT_EQ(view.balloons, std::vector<std::string>{"MSGBOX_ONNET"});
  EXPECT_EQ(flow.logOnState(), tray::kNoAccount);
  EXPECT_FALSE(flow.reportArmed());
  flow.OnNetworkUp();
  flow.OnNetworkUp();
  // One log-on from OnLogOn and one from the first network up; the second up sends nothing more.
  EXPECT_EQ(service.logOns, 2);
  EXPECT_EQ(flow.logOnState(), tray::kLoggingOn);
}

TEST_F(LogonFlowTest, NetworkUpWithoutASavedAccountClaimsNoLogOn) {
  flow.OnNetworkDown();
  flow.OnNetworkUp();
  // The network counts as up, but with no saved account nothing is sent and the state stays
  // kNoAccount.
  EXPECT_TRUE(flow.networkUp());
  EXPECT_EQ(service.logOns, 0);
  EXPECT_EQ(flow.logOnState(), tray::kNoAccount);
  EXPECT_EQ(view.balloons, std::vector<std::string>{"MSGBOX_ONNET"});
}

TEST_F(LogonFlowTest, AHashThatCannotBeMadeIsToldAndNothingIsSent) {
  service.logOnResult = -1;
  flow.OnLogOn(Login("a@b.cn"), 1);
  // LogOn returning -1 gives the cryptography message, no log-on state and the login window again.
  EXPECT_EQ(view.boxes, std::vector<std::string>{"MSGBOX_CRYPTFAIL"});
  EXPECT_EQ(flow.logOnState(), tray::kNoAccount);
  EXPECT_EQ(view.loginShown, 1);
}

}  // namespace
