// The names of the files an unfinished upload keeps beside its target T. The service
// writes them and hides them from the devices' listings; the tray program's move of the
// data folder must neither copy them as the user's files nor remove them under a running
// upload.
//   data file  T + "tirvan.rename", or a free variant T + "tirvan.rename.(n).rename"
//   info file  the data file's name + "tmp"
#pragma once

#include <string>
#include <string_view>

namespace upload_names {

inline constexpr std::string_view kDataMark = "tirvan.rename";
inline constexpr std::string_view kInfoTail = "tmp";
inline constexpr std::string_view kVariantTail = ".rename";

// Data file n of target (a path or a name): T + "tirvan.rename" for n < 0, else its free
// variant T + "tirvan.rename.(n).rename".
inline std::string DataName(std::string_view target, int n) {
  std::string name(target);
  name += kDataMark;
  if (n < 0) return name;
  name += ".(";
  name += std::to_string(n);
  name += ')';
  name += kVariantTail;
  return name;
}

// The info file of a data file.
inline std::string InfoName(std::string_view dataName) {
  std::string name(dataName);
  name += kInfoTail;
  return name;
}

// Whether a file name (no folder) is an upload's data or info file: it ends in
// "tirvan.rename", optionally followed by ".(n)" or ".(n).rename" (n decimal digits),
// optionally followed by "tmp".
inline bool IsUploadWorkName(std::string_view name) {
  const size_t at = name.rfind(kDataMark);
  if (at == std::string_view::npos) return false;
  std::string_view rest = name.substr(at + kDataMark.size());
  if (rest.ends_with(kInfoTail)) rest.remove_suffix(kInfoTail.size());
  if (rest.empty()) return true;
  if (!rest.starts_with(".(")) return false;
  const size_t close = rest.find(')', 2);
  if (close == std::string_view::npos || close == 2) return false;
  for (size_t i = 2; i < close; ++i) {
    if (rest[i] < '0' || rest[i] > '9') return false;
  }
  const std::string_view tail = rest.substr(close + 1);
  return tail.empty() || tail == kVariantTail;
}

}  // namespace upload_names
