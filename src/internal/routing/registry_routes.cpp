#include "internal/routing/routing.h"

namespace vlbodvar::internal::routing {

std::vector<framework::router::Routing> RouteRegistry(registry::Registry& registry) {
  // The cloud service's manifest and error reports; both are silent on failure.
  return registry.Route();
}

}  // namespace vlbodvar::internal::routing
