/*
 * Hands the arguments after the program name to Execute and returns its exit status.
 */
#include <string>
#include <vector>

#include "cmd/execute.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return vlbodvar::cmd::Execute(argc > 0 ? argv[0] : "vlbodvar", arguments);
}
