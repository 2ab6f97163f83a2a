// Settings from the environment: integers for the intervals and limits tests shorten, and
// the install root's settings file that fills in what the environment leaves unset.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// The value of the environment variable name when it is a whole decimal number within
// [min, max]; none when it is unset or anything else.
std::optional<long long> EnvInteger(const char* name, long long min, long long max);

// The install root's settings: ROOT/etc/tirvan.env, where ROOT is the parent of the folder
// of the running program (ROOT/bin/Tirvan, ROOT/bin/TirvanClient, ROOT/bin/tirvan-sc), so
// that a program of the root finds them however it is started. One `NAME=VALUE` a line,
// the value taken as it stands (no quotes, no expansion: the file is never run); blank
// lines and lines starting with '#' are skipped. Only the names in RootSettingNames() are
// taken. A variable already in the environment wins over the file.
inline constexpr const char* kRootSettingsFile = "etc/tirvan.env";
// Larger files are refused whole: no well-made file comes near it.
inline constexpr size_t kRootSettingsMaxBytes = 64 * 1024;

const std::vector<std::string>& RootSettingNames();

struct RootSettingsResult {
  std::string path;                 // the file read ("" when the root is unknown)
  bool found = false;               // the file exists
  std::vector<std::string> applied; // names set from the file
  std::vector<std::string> errors;  // "PATH:LINE: reason" for each line not taken
};

// The parent of the running program's folder; "" when it cannot be told.
std::string ProgramInstallRoot();

// Reads path and sets each good line's variable that the environment does not hold yet;
// a bad line is reported in errors and skipped, the others still apply. Call it at the
// start of main, before any thread runs.
RootSettingsResult LoadRootSettings(const std::string& path, size_t maxBytes = kRootSettingsMaxBytes);

// LoadRootSettings on ProgramInstallRoot()/etc/tirvan.env.
RootSettingsResult LoadProgramRootSettings();
