// TirvanClient: the service program. Run by the service manager as
// TirvanClient -r NAME; TirvanClient -i NAME installs it, TirvanClient -u NAME removes it.
#include <cstdio>
#include <string>

#include "app/service_host.h"
#include "platform/env_setting.h"

int main(int argc, char** argv) {
  // The install root's settings where the environment does not name them; under the
  // built-in manager what goes to standard error lands in its log of the service.
  for (const std::string& e : LoadProgramRootSettings().errors) std::fprintf(stderr, "TirvanClient: %s\n", e.c_str());
  int rc = ServiceProgramMain(argc, argv);
  std::fflush(stdout);
  return rc;
}
