// Files of the source tree that tests read, found by the tree's path as the build knew it
// (not through __FILE__, which a compiler cache or a prefix map may make relative).
#pragma once

#include <filesystem>
#include <string>

namespace support {

// The root of the source tree.
std::filesystem::path SourceRoot();

// etc/schema.sql as it ships; empty when it cannot be read.
std::string ShippedSchema();

}  // namespace support
