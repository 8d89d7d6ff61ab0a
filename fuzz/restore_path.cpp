// The cloud path a restore request's reference becomes. The input is the site id and the
// reference separated by a line feed (the reference alone without one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/hubmanager/backup_restore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vlbodvar::internal::hubmanager;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  const std::string site(nl == std::string_view::npos ? std::string_view() : input.substr(0, nl));
  const std::string reference(nl == std::string_view::npos ? input : input.substr(nl + 1));

  bool built = false;
  const std::string path = RestoreCloudPath(reference, site, &built);
  const bool names_backups = reference.find("hub/backups") != std::string::npos;
  if (built != names_backups) std::abort();
  if (!built) {
    if (path != reference) std::abort();
    return 0;
  }
  // The site's folder, the reference less at most one "hub/backups/", and a final slash.
  const std::string folder = "v2/" + site + "/backups/";
  if (path.rfind(folder, 0) != 0 || path.back() != '/') std::abort();
  const size_t removed = reference.find("hub/backups/") != std::string::npos ? 12 : 0;
  if (path.size() != folder.size() + reference.size() - removed + 1) std::abort();
  return 0;
}
