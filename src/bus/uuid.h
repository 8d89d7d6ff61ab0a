#pragma once

#include <string>

namespace vlbodvar::bus {

// A random (version 4) UUID in its canonical 36-character lower-case form.
std::string NewUUID();

}  // namespace vlbodvar::bus
