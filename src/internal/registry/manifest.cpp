/*
 * Decodes and encodes the registry manifest as common JSON. ParseManifest handles text from
 * outside: ParseJson, then FromJson, which walks "packages" through ReadPackage (a RecordReader
 * for scalar fields, ReadTexts for the two lists), then Refusal, which filters out unusable
 * packages. Decode errors are worded as typed unmarshal messages naming the field and the expected
 * type.
 */
#include "internal/registry/manifest.h"

#include <fmt/format.h>

#include "common/json_record.h"
#include "common/package_name.h"
#include "log/logger.h"
#include "utils/version/version.h"

namespace vlbodvar::internal::registry {
namespace {

using common::Json;

// The actual type's name comes from JsonTypeName, so the message names what was found and what was
// expected.
common::Error Mismatch(const Json& value, std::string_view field, std::string_view type) {
  return common::Errorf("json: cannot unmarshal {} into field {} of type {}",
                        common::JsonTypeName(value), field, type);
}

// A list of texts; absent or null leaves it empty.
common::Error ReadTexts(const Json& object, std::string_view key, std::string_view field,
                        std::vector<std::string>& out) {
  // A value that is not an object has no key, so it reads as absent here.
  const Json* value = object.is_object() ? common::FindKey(object, key) : nullptr;
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_array()) return Mismatch(*value, field, "[]string");
  // The list is cleared only once a list is present, so an absent or null key keeps what `out`
  // held; a bad item leaves `out` partly filled, but FromJson then discards the whole package.
  out.clear();
  for (const Json& item : *value) {
    if (!item.is_string()) return Mismatch(item, field, "string");
    out.push_back(item.get<std::string>());
  }
  return {};
}

common::Error ReadPackage(const Json& json, Package& package) {
  // Reader errors surface only at Finish, which runs before the two lists are read.
  common::RecordReader r(json, "Package");
  r.Text("name", package.Name);
  r.Record("updates", "Updates", [&](common::RecordReader& u) {
    u.Text("critical", package.Updates.Critical);
    u.Text("recommended", package.Updates.Recommended);
    u.Text("latest", package.Updates.Latest);
    u.Text("latest_path", package.Updates.LatestPath);
    u.Text("beta", package.Updates.Beta);
    u.Text("beta_path", package.Updates.BetaPath);
  });
  r.Text("directive", package.Directive);
  r.Bool("hidden", package.Hidden);
  r.Bool("unreleased", package.Unreleased);
  if (common::Error e = r.Finish()) return e;
  if (common::Error e = ReadTexts(json, "disallowed_vessas", "Package.disallowed_vessas",
                                  package.DisallowedVessas)) {
    return e;
  }
  return ReadTexts(json, "disallowed_downgrades", "Package.disallowed_downgrades",
                   package.DisallowedDowngrades);
}

// Why a package from outside must not be used, or an empty text.
std::string Refusal(const Package& package) {
  // The first failing check wins: a package with both a bad name and a bad version reports only
  // the name.
  if (auto name = common::PackageName::Parse(package.Name); !name) return name.error().Message();
  const Updates& u = package.Updates;
  // LatestPath and BetaPath are not versions and are not checked; an empty version offers nothing
  // and is skipped.
  for (const std::string* version : {&u.Critical, &u.Recommended, &u.Latest, &u.Beta}) {
    if (version->empty()) continue;
    if (auto parsed = utils::version::Parse(*version); !parsed) {
      return fmt::format("version {}: {}", common::QuoteName(*version), parsed.error().Message());
    }
  }
  return {};
}

}  // namespace

std::pair<std::string, std::string> GetUpdate(const Updates& updates, const std::string& strategy) {
  // Only latest and beta carry a signed package path. For example, "beta" with Beta "1.2.0" and
  // BetaPath "x.deb" gives {"1.2.0", "x.deb"}. Matching is case-sensitive, so "Beta" is an unknown
  // strategy.
  if (strategy == "critical") return {updates.Critical, ""};
  if (strategy == "recommended") return {updates.Recommended, ""};
  if (strategy == "latest") return {updates.Latest, updates.LatestPath};
  if (strategy == "beta") return {updates.Beta, updates.BetaPath};
  log::Warn(fmt::format("registry: unknown strategy: {}", strategy));
  return {};
}

bool IsAllowed(const Package& package, const Vessa& vessa) {
  // Exact, case-sensitive comparison; an empty list allows every hub model.
  for (const Vessa& disallowed : package.DisallowedVessas) {
    if (disallowed == vessa) return false;
  }
  return true;
}

Json ToJson(const Updates& u) {
  Json json = Json::object();
  json["critical"] = u.Critical;
  json["recommended"] = u.Recommended;
  json["latest"] = u.Latest;
  json["latest_path"] = u.LatestPath;
  json["beta"] = u.Beta;
  json["beta_path"] = u.BetaPath;
  return json;
}

Json ToJson(const Package& p) {
  // Every field is written, empty ones included, so empty texts appear as "" and empty lists as
  // [].
  Json json = Json::object();
  json["name"] = p.Name;
  json["updates"] = ToJson(p.Updates);
  json["directive"] = p.Directive;
  json["disallowed_vessas"] = p.DisallowedVessas;
  json["disallowed_downgrades"] = p.DisallowedDowngrades;
  json["hidden"] = p.Hidden;
  json["unreleased"] = p.Unreleased;
  return json;
}

Json ToJson(const Manifest& manifest) {
  Json packages = Json::array();
  for (const Package& p : manifest.Packages) packages.push_back(ToJson(p));
  Json json = Json::object();
  json["packages"] = std::move(packages);
  return json;
}

common::Error FromJson(const Json& json, Manifest& manifest) {
  // Success without touching `manifest`, so its packages stay as they were.
  if (json.is_null()) return {};
  if (!json.is_object()) return Mismatch(json, "Manifest", "registry.Manifest");
  const Json* packages = common::FindKey(json, "packages");
  if (packages == nullptr || packages->is_null()) return {};
  if (!packages->is_array()) return Mismatch(*packages, "Manifest.packages", "[]Package");
  // Packages are decoded into a local vector and assigned only at the end, so a failure in any
  // package leaves manifest.Packages unchanged.
  std::vector<Package> decoded;
  decoded.reserve(packages->size());
  for (const Json& item : *packages) {
    Package package;
    if (common::Error e = ReadPackage(item, package)) return e;
    decoded.push_back(std::move(package));
  }
  manifest.Packages = std::move(decoded);
  return {};
}

common::Result<Manifest> ParseManifest(std::string_view text) {
  auto json = common::ParseJson(text);
  if (!json) return json.error();
  Manifest decoded;
  if (common::Error e = FromJson(*json, decoded)) return e;
  Manifest kept;
  kept.Packages.reserve(decoded.Packages.size());
  // A refusal drops only that package, while any decode error above fails the whole manifest.
  for (Package& package : decoded.Packages) {
    if (std::string why = Refusal(package); !why.empty()) {
      log::Warn(fmt::format("registry: skipping manifest package {}: {}",
                            common::QuoteName(package.Name), why));
      continue;
    }
    kept.Packages.push_back(std::move(package));
  }
  return kept;
}

}  // namespace vlbodvar::internal::registry
