/*
 * Reads the modem file as a JSON object and takes its "ICCID" text as the SIM card number. It
 * returns an empty record when the file is missing, does not parse, or holds any value that is
 * neither text nor null. It also checks the radio directory for a non-directory entry named after
 * a radio.
 */
#include "system/hardware.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/files.h"
#include "common/json.h"
#include "log/logger.h"

namespace vlbodvar::system {

model::Hardware HardwareProbe::GetHardware() const {
  model::Hardware hardware;
  auto content = common::ReadFile(paths_.modem_file);
  if (!content.ok()) {
    log::Info("modem.json is not found.");
    return hardware;
  }
  auto json = common::ParseJson(content.value());
  // Only a JSON object passes this test; the loop below then rejects it if any value is a number,
  // boolean, array or nested object.
  bool texts_only = json.ok() && json.value().is_object();
  if (texts_only) {
    for (const auto& [key, value] : json.value().items()) {
      // A null decodes as an empty text; anything else that is not text spoils the file.
      if (!value.is_string() && !value.is_null()) texts_only = false;
    }
  }
  if (!texts_only) {
    log::Warn("modem.json can't be parsed.Wrong content");
    return hardware;
  }
  if (const auto* iccid = common::FindKey(json.value(), "ICCID"); iccid && iccid->is_string()) {
    hardware.MobileNet.Iccid = iccid->get<std::string>();
  }
  return hardware;
}

bool HardwareProbe::HasRadio(const HubRadio& radio) const {
  const std::string path = paths_.radio_directory + radio;
  struct stat info {};
  // Any existing entry that is not a directory counts, whatever its kind; stat follows links, so a
  // link to a device node counts too.
  if (stat(path.c_str(), &info) == 0) return !S_ISDIR(info.st_mode);
  // A missing entry is the normal absent case and is not logged; any other stat error is logged
  // and also gives false.
  if (errno == ENOENT) return false;
  log::Error("HasRadio: Error on os.Stat() name=" + path,
             {{"error", common::OsError("stat", path, errno)}});
  return false;
}

}  // namespace vlbodvar::system
