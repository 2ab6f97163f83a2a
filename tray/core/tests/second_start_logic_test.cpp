/*
 * Tests the exchange between a second start of the tray and the copy already running: the one-line
 * request and answer texts, the outcome the running copy picks, and what the second start then
 * tells the user. Requests and answers are encoded and parsed back, and any malformed line must be
 * refused. TellSecondStart is driven with a recording notifier and a callback that collects boxes,
 * so each case checks which channel carried the single message and its text. The language test
 * writes two language files into a temporary folder and points the store at it, then clears the
 * folder and the locale override so later tests see neither.
 */
#include "second_start_logic.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "desktop_notify.h"
#include "languages.h"

namespace {

// Records every text it is handed; with takes false it reports that it cannot notify and Notify
// returns false, yet the text is still recorded, so the test must look at the returned channel,
// not only at texts.
struct RecordingNotifier final : tray::INotifier {
  QStringList texts;
  bool takes = true;  // false: a desktop that takes no notification
  bool CanNotify() override { return takes; }
  bool Notify(const QString&, const QString& text) override {
    texts << text;
    return takes;
  }
};

TEST(SecondStartExchangeTest, LinesReadBackAndAnythingElseIsRefused) {
  for (bool notify : {false, true}) {
    // Round trip: canNotify goes into the request line and must come back unchanged for both
    // values.
    const auto back = tray::ParseShowRequest(tray::EncodeShowRequest({notify}));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->canNotify, notify);
  }
  EXPECT_EQ(tray::EncodeShowRequest({false}), "show");  // what the last round's second start sends
  for (auto outcome : {tray::ShowOutcome::kShown, tray::ShowOutcome::kInTray, tray::ShowOutcome::kCannotShow}) {
    // Languages 0 to 2 must round trip, while "shown 3", "shown 10" and "shown -1" below are
    // refused, so only these indexes count as valid.
    for (int language = 0; language < 3; ++language) {
      const auto back = tray::ParseShowAnswer(tray::EncodeShowAnswer({outcome, language}));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->outcome, outcome);
      EXPECT_EQ(back->language, language);
    }
  }
  // Only the exact words parse: a trailing space or carriage return, another case, extra letters
  // or a third word all fail.
  for (const char* bad : {"", "show ", "SHOW", "show notify now", "showx", "show\r"}) {
    EXPECT_FALSE(tray::ParseShowRequest(bad)) << bad;
  }
  // Refused as well: an unknown word, a language out of range, a doubled space and an extra field.
  for (const char* bad : {"", "shown", "shown 3", "shown -1", "shown 10", "tray  1", "shown 1 2", "gone 1"}) {
    EXPECT_FALSE(tray::ParseShowAnswer(bad)) << bad;
  }
}

TEST(SecondStartExchangeTest, TheRunningCopyStaysInItsTrayOnlyWhereANotificationCanSayIt) {
  struct Case {
    bool inTray, canNotify, canShow;
    tray::ShowOutcome outcome;
  };
  // Each row reads inTray, canNotify, canShow. kInTray needs both the tray icon and a second start
  // that can notify, and then holds even where no window can be shown; otherwise the window comes
  // forward if it can, else kCannotShow.
  const Case cases[] = {
      {true, true, true, tray::ShowOutcome::kInTray},      {true, true, false, tray::ShowOutcome::kInTray},
      {true, false, true, tray::ShowOutcome::kShown},      {false, true, true, tray::ShowOutcome::kShown},
      {false, false, true, tray::ShowOutcome::kShown},     {false, true, false, tray::ShowOutcome::kCannotShow},
      {true, false, false, tray::ShowOutcome::kCannotShow},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray::RunningCopyOutcome(c.inTray, {c.canNotify}, c.canShow), c.outcome)
        << c.inTray << c.canNotify << c.canShow;
  }
}

// Exactly one thing is said, in the running copy's language: nothing where its window came
// forward, a notification where its icon is in a tray and the desktop takes one, a box
// otherwise; without an answer, a box in the language the store has.
TEST(SecondStartExchangeTest, TheSecondStartSaysOneThingInTheRunningCopysLanguage) {
  QTemporaryDir dir;
  // Every message carries a language prefix, so the text that arrives shows both which language
  // and which message was chosen.
  for (auto [name, body] : {std::pair{"English.qzl", "[UI]\nDIALOG_TITLE=T\n[MESSAGEBOX]\nMSGBOX_ONEMORESTART=en tray\n"
                                                     "MSGBOX_ONEMORESTARTBUSY=en busy\nMSGBOX_ONEMORESTARTNOANSWER=en none\n"},
                            std::pair{"ChineseTrad.qzl", "[UI]\nDIALOG_TITLE=T\n[MESSAGEBOX]\nMSGBOX_ONEMORESTART=tw tray\n"
                                                         "MSGBOX_ONEMORESTARTBUSY=tw busy\nMSGBOX_ONEMORESTARTNOANSWER=tw none\n"}}) {
    QFile f(QDir(dir.path()).filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(body);
  }
  tray::SetLanguageFolder(dir.path());
  tray::SetSystemLocaleOverride("en_GB.UTF-8");  // the system's language is not the tray's
  using O = tray::ShowOutcome;
  using Told = tray::SecondStartTold;
  struct Case {
    std::optional<tray::ShowAnswer> answer;
    bool notificationTaken;
    Told told;
    const char* text;  // of the notification or the box
  };
  // With kShown nothing is said, whatever the notifier does; kInTray goes to a notification if it
  // is taken, else to a box. No answer gives the store's own "en none".
  const Case cases[] = {
      {tray::ShowAnswer{O::kShown, tray::kLanguageChineseTrad}, true, Told::kWindow, nullptr},
      {tray::ShowAnswer{O::kShown, tray::kLanguageChineseTrad}, false, Told::kWindow, nullptr},
      {tray::ShowAnswer{O::kInTray, tray::kLanguageChineseTrad}, true, Told::kNotification, "tw tray"},
      {tray::ShowAnswer{O::kInTray, tray::kLanguageChineseTrad}, false, Told::kBox, "tw tray"},
      {tray::ShowAnswer{O::kInTray, tray::kLanguageEnglish}, true, Told::kNotification, "en tray"},
      {tray::ShowAnswer{O::kCannotShow, tray::kLanguageChineseTrad}, true, Told::kBox, "tw busy"},
      {std::nullopt, true, Told::kBox, "en none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "window");
    tray::LanguagesRef languages;
    // The store is English in every case, so a "tw" text can only come from the language in the
    // answer.
    languages->SetLanguage(tray::kLanguageEnglish);
    RecordingNotifier notifier;
    notifier.takes = c.notificationTaken;
    QStringList boxes;
    EXPECT_EQ(tray::TellSecondStart(c.answer, notifier, *languages.get(), [&](const QString& t) { boxes << t; }),
              c.told);
    // When a notification was refused, the notifier still holds the text, so for kBox the expected
    // text is read from boxes.
    const QStringList shown = c.told == Told::kBox ? boxes : notifier.texts;
    if (c.told == Told::kWindow) {
      EXPECT_TRUE(notifier.texts.isEmpty());
      EXPECT_TRUE(boxes.isEmpty());
    } else {
      EXPECT_EQ(shown, QStringList{QString::fromUtf8(c.text)});
      EXPECT_EQ(boxes.size(), c.told == Told::kBox ? 1 : 0);
    }
  }
  tray::SetSystemLocaleOverride(std::nullopt);
  tray::SetLanguageFolder(QString());
}

}  // namespace
