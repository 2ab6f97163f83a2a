#include "desktop_notify.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "languages.h"

namespace {

struct RecordingNotifier final : tray::INotifier {
  QStringList titles, texts;
  bool takes = true;  // false: a desktop that takes no notification
  bool Notify(const QString& title, const QString& text) override {
    titles << title;
    texts << text;
    return takes;
  }
};

TEST(DesktopNotifyTest, SecondCopyTellsInTheSystemLanguage) {
  QTemporaryDir dir;
  for (auto [name, text] : {std::pair{"English.qzl", "[MESSAGEBOX]\nMSGBOX_ONEMORESTART=Already running\n"},
                            std::pair{"ChineseTrad.qzl", "[MESSAGEBOX]\nMSGBOX_ONEMORESTART=已在執行\n"}}) {
    QFile f(QDir(dir.path()).filePath(QString::fromLatin1(name)));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text);
  }
  tray::SetLanguageFolder(dir.path());
  RecordingNotifier notifier;
  tray::SetSystemLocaleOverride("zh_TW.UTF-8");
  tray::NotifyAlreadyRunning(notifier);
  tray::SetSystemLocaleOverride("en_GB.UTF-8");
  tray::NotifyAlreadyRunning(notifier);
  tray::SetSystemLocaleOverride(std::nullopt);
  tray::SetLanguageFolder(QString());
  EXPECT_EQ(notifier.titles, (QStringList{QStringLiteral("Tirvan"), QStringLiteral("Tirvan")}));
  EXPECT_EQ(notifier.texts, (QStringList{QStringLiteral("已在執行"), QStringLiteral("Already running")}));
}

// A second start is answered by a notification where there is a tray, and by the first
// copy's window only where there is no tray or the desktop takes no notification.
TEST(DesktopNotifyTest, SecondStartShowsTheFirstCopysWindowOnlyWhereNothingElseIsSeen) {
  QTemporaryDir dir;
  QFile f(QDir(dir.path()).filePath(QStringLiteral("English.qzl")));
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[MESSAGEBOX]\nMSGBOX_ONEMORESTART=Already running\n");
  f.close();
  tray::SetLanguageFolder(dir.path());
  tray::SetSystemLocaleOverride("en_GB.UTF-8");
  struct Case {
    bool tray, notificationTaken, firstListens;
    int notifications, asks;
  };
  const Case cases[] = {
      {true, true, true, 1, 0},     // the notification is seen: the first copy stays where it is
      {true, false, true, 1, 1},    // no notification: the first copy's window comes forward
      {true, false, false, 1, 1},   // ... asked, though nobody listens
      {false, true, true, 0, 1},    // no tray: the window, no notification
      {false, true, false, 1, 1},   // no tray and nobody listens: the notification after all
      {false, false, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "tray " << c.tray << ", notification taken " << c.notificationTaken
                                    << ", first copy listens " << c.firstListens);
    RecordingNotifier notifier;
    notifier.takes = c.notificationTaken;
    int asks = 0;
    tray::AnswerSecondStart(notifier, c.tray, [&] { return ++asks, c.firstListens; });
    EXPECT_EQ(notifier.texts.size(), c.notifications);
    EXPECT_EQ(asks, c.asks);
  }
  tray::SetSystemLocaleOverride(std::nullopt);
  tray::SetLanguageFolder(QString());
}

}  // namespace
