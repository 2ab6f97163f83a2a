/*
 * Pulls the demo account out of the README and the run script with regular expressions, so a test
 * can compare the two.
 */
#include "demo_account.h"

#include <fstream>
#include <regex>
#include <sstream>

namespace xtest {

namespace {

// A file that cannot be opened reads as an empty string, so the searches find nothing and give
// nullopt.
std::string SourceText(const std::string& relative) {
  std::ifstream in(std::string(TIRVAN_SOURCE_DIR) + "/" + relative);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<DemoAccount> ReadmeAccount() {
  const std::string readme = SourceText("README.md");
  std::smatch m;
  if (!std::regex_search(readme, m, std::regex(R"(demo\s+account\s+\(([^,\s]+),\s+password\s+([^,:;\s]+)[,:;])"))) {
    return std::nullopt;
  }
  return DemoAccount{m[1], m[2]};
}
std::optional<DemoAccount> RunScriptAccount() {
  const std::string script = SourceText("scripts/run.sh");
  std::smatch email, password;
  if (!std::regex_search(script, email, std::regex(R"(TIRVAN_DEMO_EMAIL:-([^}]+)\})")) ||
      !std::regex_search(script, password, std::regex(R"(TIRVAN_DEMO_PASSWORD:-([^}]+)\})"))) {
    return std::nullopt;
  }
  return DemoAccount{email[1], password[1]};
}

}  // namespace xtest
