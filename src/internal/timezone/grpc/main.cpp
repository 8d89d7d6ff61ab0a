// vlbodvar-skadi: the daemon's site service client, in a process of its own. It reads requests
// on standard input and answers on standard output, one JSON line each (see
// internal/timezone/skadi_protocol.h); it ends when its input closes.

#include <sys/prctl.h>

#include <csignal>
#include <iostream>

#include "internal/timezone/grpc/skadi_serve.h"

int main() {
  // A daemon killed in the middle of a call takes its helper along; an idle helper ends anyway,
  // as its input closes.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::ios::sync_with_stdio(false);
  using vlbodvar::internal::timezone::DialOptions;
  return vlbodvar::internal::timezone::ServeSkadiRequests(
      std::cin, std::cout, [](DialOptions options) {
        return vlbodvar::internal::timezone::NewGrpcSkadiDialer(std::move(options));
      });
}
