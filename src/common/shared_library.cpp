/*
 * Owns one dlopen handle in a move-only object and reports dlopen and dlsym failures with
 * dlerror's text. Open and Find clear dlerror before their call so that the text read afterwards
 * belongs to that call.
 */
#include "common/shared_library.h"

#include <dlfcn.h>

namespace vlbodvar::common {
namespace {

std::string LastDlError() {
  const char* text = dlerror();
  return text != nullptr ? text : "unknown failure";
}

}  // namespace

Result<SharedLibrary> SharedLibrary::Open(const std::string& soname) {
  dlerror();
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    return Errorf("cannot load the library {}: {}", soname, LastDlError());
  }
  return SharedLibrary(soname, handle);
}

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : soname_(std::move(other.soname_)), handle_(std::exchange(other.handle_, nullptr)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  // Self-assignment is skipped, since Close would otherwise shut the very handle that is then
  // moved onto itself.
  if (this != &other) {
    Close();
    soname_ = std::move(other.soname_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

SharedLibrary::~SharedLibrary() {
  Close();
}

void SharedLibrary::Close() {
  // Nulling the handle after closing makes a later Close, such as the destructor's, do nothing.
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

Result<void*> SharedLibrary::Find(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  // A symbol may legitimately be at address 0 only in theory; dlerror tells a failure apart.
  if (address == nullptr) {
    const char* text = dlerror();
    return Errorf("the library {} has no symbol {}: {}", soname_, name,
                  text != nullptr ? text : "it resolves to nothing");
  }
  return address;
}

}  // namespace vlbodvar::common
