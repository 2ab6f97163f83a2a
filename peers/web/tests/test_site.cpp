/*
 * Prepares one tirvan-web test: a temporary site folder holding the manifest, then the program
 * started on it with its log written there.
 */
#include "test_site.h"

#include <signal.h>

namespace webtest {

Site::Site(const std::string& manifest) {
  ::signal(SIGPIPE, SIG_IGN);
  m_ca = support::SharedTestCa(&m_error);
  m_tmp.MakeDir("site");
  m_tmp.Write("site/manifest", manifest);
}

std::unique_ptr<support::WebPeer> Site::Start(bool tls, const std::vector<std::string>& args) {
  std::vector<std::string> all = {"--manifest", m_tmp.Sub("site/manifest")};
  all.insert(all.end(), args.begin(), args.end());
  // The certificate and key come after the caller's args; over HTTPS m_ca must not be null.
  if (tls) all.insert(all.end(), {"--cert", m_ca->certFile, "--key", m_ca->keyFile});
  return std::make_unique<support::WebPeer>(TIRVAN_WEB_BIN, all, m_tmp.Sub(LogName(tls)), tls);
}

}  // namespace webtest
