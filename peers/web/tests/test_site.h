// The setting of a test of the tirvan-web program: a site folder with its manifest, the
// shared test authority, and the program started on the site over HTTP or HTTPS.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/web_peer.h"

namespace webtest {

class Site {
 public:
  // Writes the manifest into a new site folder; also ignores SIGPIPE, for writes to
  // connections the server has cut.
  explicit Site(const std::string& manifest);
  // The authority whose certificate the program serves over HTTPS; null when it cannot be
  // made, with the reason in error().
  const support::TestCa* ca() const { return m_ca; }
  const std::string& error() const { return m_error; }
  support::TempDir& dir() { return m_tmp; }
  // The program on the site with args after --manifest (and the certificate and key over
  // HTTPS), its log in LogName(tls) of dir().
  std::unique_ptr<support::WebPeer> Start(bool tls, const std::vector<std::string>& args);
  static std::string LogName(bool tls) { return tls ? "https.log" : "http.log"; }
  // The authority's certificate for a client over HTTPS, "" over HTTP.
  std::string CaFile(bool tls) const { return tls ? m_ca->caFile : ""; }

 private:
  support::TempDir m_tmp;
  const support::TestCa* m_ca = nullptr;
  std::string m_error;
};

}  // namespace webtest
