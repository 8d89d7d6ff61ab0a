# The usual Debian hardening for every build that is not instrumented by a sanitizer: the
# sanitizers bring their own checks, and fortified libc wrappers only hide errors from them.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

if(NOT VLB_SANITIZE AND NOT VLB_TSAN AND NOT VLB_FUZZ)
  add_compile_options(-fstack-protector-strong)
  # The fortified wrappers need the optimiser; a Debug build without it would only warn.
  add_compile_definitions($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:_FORTIFY_SOURCE=2>)
  add_link_options(LINKER:-z,relro,-z,now LINKER:-z,noexecstack)
endif()
