// The demo account the README names and scripts/run.sh creates (both must name the same),
// read from the sources the test was built from.
#pragma once

#include <optional>
#include <string>

namespace xtest {

struct DemoAccount {
  std::string email, password;
};

// The account of the README's "demo account (EMAIL, password PASSWORD,", and the one of the
// run script's TIRVAN_DEMO_EMAIL and TIRVAN_DEMO_PASSWORD defaults; none when not found.
std::optional<DemoAccount> ReadmeAccount();
std::optional<DemoAccount> RunScriptAccount();

}  // namespace xtest
