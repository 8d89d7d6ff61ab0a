/*
 * Turns the current call stack and a captured exception into text for logs, using glibc's
 * backtrace and the C++ ABI helpers from cxxabi.h.
 */
#include "common/stack_trace.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace vlbodvar::common {

std::string StackTrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // backtrace_symbols returns one malloc'd block holding both the pointer array and the strings,
  // so a single free releases all of it; a null result gives an empty trace.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count),
                                                       &std::free);
  if (!symbols) return {};
  std::string trace;
  for (int i = 0; i < count; ++i) {
    trace += symbols.get()[i];
    trace += '\n';
  }
  return trace;
}

namespace {

std::string Demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

}  // namespace

std::string DescribeException(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return Demangle(typeid(e).name()) + ": " + e.what();
  } catch (...) {
    // An exception not derived from std::exception has no what(), so only its type name, taken
    // from the exception being handled, can be given.
    const std::type_info* type = abi::__cxa_current_exception_type();
    return type != nullptr ? Demangle(type->name()) : std::string("unknown exception");
  }
}

}  // namespace vlbodvar::common
