#pragma once

// Shared libraries the program needs only now and then (transfers, archives) are opened when
// first needed and closed again when the last user is done, so their pages (and those of the
// libraries they pull in) are not resident while the program idles.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "common/error.h"
#include "common/result.h"

namespace vlbodvar::common {

// One library opened with dlopen: all symbols bound at once, none made global. Closed when the
// object goes.
class SharedLibrary {
 public:
  // Opens the library by its soname ("libcurl.so.4"). The error names it and says why.
  static Result<SharedLibrary> Open(const std::string& soname);

  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;
  ~SharedLibrary();

  // The address of the symbol `name`; the error names the symbol and the library.
  Result<void*> Find(const char* name) const;

  // Stores the function `name` in `slot`; a nil error when it was found.
  template <typename Function>
  Error Resolve(const char* name, Function*& slot) const {
    auto address = Find(name);
    if (!address) return address.error();
    slot = reinterpret_cast<Function*>(*address);
    return {};
  }

  const std::string& soname() const { return soname_; }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void Close();

  std::string soname_;
  void* handle_ = nullptr;
};

// A library's function table (`Api`), loaded by the first Acquire and unloaded when the last lease
// is gone; a later Acquire loads it again. `Api` is built by the load function given at
// construction, and undoes its own set-up in its destructor (before its SharedLibrary member
// closes the library). Acquire and the unloading run under one lock, so a library's global set-up
// and tear-down never overlap. Thread-safe.
template <typename Api>
class LazyLibrary {
 public:
  using Lease = std::shared_ptr<const Api>;
  using Load = std::function<Result<std::unique_ptr<Api>>()>;

  explicit LazyLibrary(Load load) : state_(std::make_shared<State>(std::move(load))) {}

  // The loaded table, loading it when nobody holds it; the load function's error otherwise.
  Result<Lease> Acquire() {
    std::lock_guard lock(state_->mutex);
    if (Lease held = state_->current.lock()) return held;
    auto loaded = state_->load();
    if (!loaded) return loaded.error();
    // The deleter keeps the state alive, so a lease may outlive this object.
    Lease lease(loaded->release(), [state = state_](const Api* api) {
      std::lock_guard unload_lock(state->mutex);
      delete api;
      // Unless a newer copy was loaded meanwhile, the state's reference to this one goes too:
      // it is the last thing keeping this deleter, and with it the state, alive.
      if (state->current.expired()) state->current.reset();
    });
    state_->current = lease;
    return lease;
  }

 private:
  struct State {
    explicit State(Load load_function) : load(std::move(load_function)) {}
    std::mutex mutex;
    Load load;
    std::weak_ptr<const Api> current;
  };
  std::shared_ptr<State> state_;
};

}  // namespace vlbodvar::common
