// The shipped language files: each holds the same keys, none empty, every font section the
// dialogs ask for, and faces that this system has.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <set>

#include "ini_file.h"
#include "languages.h"

namespace {

// The file for a language index, from the source tree rather than an installed copy.
std::string FilePath(int index) {
  return std::string(TIRVAN_LANG_SOURCE_DIR) + "/" + tray::LanguageFileName(index);
}

// Keys are "section/key", so the same key in two sections counts twice and a key moved to another
// section shows as a difference.
std::set<std::string> Keys(const tray::IniFile& ini) {
  std::set<std::string> keys;
  for (const std::string& section : ini.SectionNames()) {
    for (const auto& [key, value] : ini.Section(section)) keys.insert(section + "/" + key);
  }
  return keys;
}

TEST(LanguageFilesTest, EveryFileHoldsEveryTextAndFont) {
  tray::IniFile english;
  ASSERT_TRUE(english.Load(FilePath(tray::kLanguageEnglish)));
  // English is the reference: every file must hold exactly its keys.
  const std::set<std::string> expected = Keys(english);
  // Keys that must be in English, and so in every file; the names are used as they stand in the
  // files.
  for (const char* key : {"UI/DIALOG_TITLE", "MESSAGEBOX/MSGBOX_ONEMORESTART", "URL/URL_HOMEPAGE",
                          "DEFAULTSHARE/SHARE_AUDIO", "LANGUAGE/LANGUAGE_CHINESETRAD",
                          "TOOLTIP/TOOTIP_FORGETPW", "OTHER/OTHER_SELECT_DEFAULTFLODER",
                          "UI/TRAYMENU_FEEFBACK", "MESSAGEBOX/MSGBOX_SERVICEFAIL",
                          "MESSAGEBOX/MSGBOX_SERVICENOTFOUND", "MESSAGEBOX/MSGBOX_SERVICESTARTFAIL",
                          "MESSAGEBOX/MSGBOX_SERVICENOANSWER", "MESSAGEBOX/MSGBOX_SHARESFAIL",
                          "MESSAGEBOX/MSGBOX_MOVEBUSY", "MESSAGEBOX/MSGBOX_WIZARDSERVICENOTFOUND",
                          "MESSAGEBOX/MSGBOX_WIZARDSERVICESTARTFAIL", "MESSAGEBOX/MSGBOX_WIZARDSERVICEFAIL",
                          "MESSAGEBOX/MSGBOX_DATAFOLDERNOTSET",
                          // the move going on after a late Cancel, a refused data folder, the service's own words
                          "MESSAGEBOX/MSGBOX_MOVETOLD", "MESSAGEBOX/MSGBOX_MOVESYSTEM",
                          "MESSAGEBOX/MSGBOX_SERVICESTARTFAILWHY", "MESSAGEBOX/MSGBOX_WIZARDSERVICESTARTFAILWHY"}) {
    EXPECT_TRUE(expected.count(key)) << key;
  }
  // The font sections the dialogs read; each must name a face in every file.
  const char* fonts[] = {
      "FONT_DEFAULT",          "FONT_ABOUT_BUTTON",    "FONT_ABOUT_STATIC",
      "FONT_ABOUT_STATIC1",    "FONT_LOGIN_REGISTER",  "FONT_AP_BUTTON",
      "FONT_AP_STARIC",        "FONT_AP_TITLE",        "FONT_CONNECT_BUTTON",
      "FONT_CONNECT_INFO",     "FONT_CONNECT_OTHER",   "FONT_CONNECT_TITLE",
      "FONT_LOGIN_FORGETPW",   "FONT_LOGIN_LOGIN",     "FONT_LOGIN_STATIC",
      "FONT_LOGIN_STATIC1",    "FONT_UI_LOGIN_EDIT",   "FONT_MESSAGEBOX_BUTTON",
      "FONT_SETTING_ACCOUNT",  "FONT_SETTING_BUTTON",  "FONT_SETTING_EDIT",
      "FONT_SETTING_STATUS",   "FONT_UI_SETTING_BUTTON", "FONT_UI_SHARE_BUTTON",
      "FONT_SWITCH_STATIC",    "FONT_UPDATE_BUTTON",   "FONT_UPDATE_STATIC",
      "FONT_UPDATE_STATIC1",   "FONT_WIZARD_BUTTON",   "FONT_WIZARD_LINK1",
      "FONT_WIZARD_STATIC",    "FONT_WIZARD_STATIC1",  "FONT_WIZARD_STATIC2",
  };
  // Index 0 to 2 covers every language, English included, so it is checked against itself too.
  for (int index : {0, 1, 2}) {
    tray::IniFile ini;
    ASSERT_TRUE(ini.Load(FilePath(index))) << FilePath(index);
    // Equality catches both a key missing from a translation and one it has that English lacks.
    EXPECT_EQ(Keys(ini), expected) << tray::LanguageFileName(index);
    for (const std::string& section : ini.SectionNames()) {
      // Sections whose names hold FONT_ anywhere are skipped, since their values are not texts to
      // show.
      if (section.find("FONT_") != std::string::npos) continue;
      for (const auto& [key, value] : ini.Section(section)) {
        EXPECT_FALSE(value.empty()) << tray::LanguageFileName(index) << " " << key;
      }
    }
    for (const char* font : fonts) {
      // Value gives an empty optional for a missing section or key, which stops this file's
      // checks.
      auto face = ini.Value(font, "FONT_NAME");
      ASSERT_TRUE(face) << tray::LanguageFileName(index) << " " << font;
      // The face is either Liberation Sans or any name starting with "Noto Sans CJK".
      EXPECT_TRUE(*face == "Liberation Sans" || face->rfind("Noto Sans CJK", 0) == 0) << *face;
    }
  }
}

// Every text carries the same placeholders (%1, %2, ...) in every language, so that what the
// program fills in (the days a PC held by another account takes to come free, counts of
// files) shows in each.
TEST(LanguageFilesTest, EveryLanguageHasTheEnglishPlaceholders) {
  // A multiset, so a text with %1 twice differs from one with it once; only %1 to %9 are seen.
  auto placeholders = [](const std::string& text) {
    std::multiset<std::string> found;
    QRegularExpressionMatchIterator it =
        QRegularExpression(QStringLiteral("%[1-9]")).globalMatch(QString::fromStdString(text));
    while (it.hasNext()) found.insert(it.next().captured().toStdString());
    return found;
  };
  tray::IniFile english;
  ASSERT_TRUE(english.Load(FilePath(tray::kLanguageEnglish)));
  // The held-station texts must each carry exactly one %1, for the days the program fills in.
  EXPECT_EQ(placeholders(english.Value("UI", "TIP_STATIONHELD").value_or("")),
            std::multiset<std::string>{"%1"});
  EXPECT_EQ(placeholders(english.Value("MESSAGEBOX", "MSGBOX_STATIONHELD").value_or("")),
            std::multiset<std::string>{"%1"});
  for (int index : {0, 1, 2}) {
    tray::IniFile ini;
    ASSERT_TRUE(ini.Load(FilePath(index))) << FilePath(index);
    for (const std::string& section : english.SectionNames()) {
      for (const auto& [key, value] : english.Section(section)) {
        // A key missing from a translation reads as "", which has no placeholders and so fails
        // whenever English has any.
        EXPECT_EQ(placeholders(ini.Value(section, key).value_or("")), placeholders(value))
            << tray::LanguageFileName(index) << " " << section << "/" << key;
      }
    }
  }
}

// A word written twice in a row: two or more CJK characters repeated at once ("資料資料夾"),
// or a Latin word repeated after a space ("the the").
TEST(LanguageFilesTest, NoTextDoublesAWord) {
  // Two or more Han characters captured and then repeated at once.
  const QRegularExpression cjk(QStringLiteral("(\\p{Han}{2,})\\1"));
  // Word boundaries keep "then the" from counting; case is ignored so "The the" does.
  const QRegularExpression latin(QStringLiteral("\\b(\\w+) \\1\\b"), QRegularExpression::CaseInsensitiveOption);
  for (int index : {0, 1, 2}) {
    tray::IniFile ini;
    ASSERT_TRUE(ini.Load(FilePath(index))) << FilePath(index);
    for (const std::string& section : ini.SectionNames()) {
      if (section.find("FONT_") != std::string::npos) continue;
      for (const auto& [key, value] : ini.Section(section)) {
        const QString text = QString::fromStdString(value);
        EXPECT_FALSE(cjk.match(text).hasMatch() || latin.match(text).hasMatch())
            << tray::LanguageFileName(index) << " " << key << ": " << value;
      }
    }
  }
}

}  // namespace
