/*
 * Finds the source tree by a root fixed at build time and reads etc/schema.sql whole, giving an
 * empty string when it cannot be opened.
 */
#include "support/source_tree.h"

#include <fstream>
#include <sstream>

namespace support {

std::filesystem::path SourceRoot() { return TIRVAN_SOURCE_ROOT; }

std::string ShippedSchema() {
  std::ifstream in(SourceRoot() / "etc" / "schema.sql");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace support
