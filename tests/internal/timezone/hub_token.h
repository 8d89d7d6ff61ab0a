// The hub's cloud token as the timezone tests hand it to the site service.
#pragma once

namespace vlbodvar::internal::timezone::test {

inline constexpr char kToken[] = "eyJhbGciOiJFUzI1NiJ9.aHViLXRva2Vu.c2ln";

}  // namespace vlbodvar::internal::timezone::test
