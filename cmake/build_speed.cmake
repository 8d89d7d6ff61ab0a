# What makes a cold build of the whole tree fast on a small machine. None of it changes what
# the programs do; each can be turned off for a build that needs it.

# Unity builds: each target's sources are compiled in batches, so the heavy headers (the
# standard library, nlohmann/json, fmt, GoogleTest) are parsed once per batch rather than once
# per file.
option(VLB_UNITY "Compile each target's sources in batches" ON)
set(VLB_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per unity batch")
if(VLB_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${VLB_UNITY_BATCH_SIZE})
endif()

# Line tables are all that stack traces, sanitizer reports and profilers read; full debug
# information doubles the objects and the links for a debugger session that few builds see.
option(VLB_FULL_DEBUG_INFO "Full debug information instead of line tables" OFF)
if(NOT VLB_FULL_DEBUG_INFO)
  foreach(lang C CXX)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g( |$)" "\\1-g1\\2" CMAKE_${lang}_FLAGS_${config}
                           "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  endforeach()
endif()

# A faster linker for the test builds, when one is installed: they link some fifty programs.
# The production build keeps the system linker, whose output the package checks were made on.
option(VLB_FAST_LINKER "Link the test builds with mold or lld when installed" ON)
if(VLB_FAST_LINKER AND BUILD_TESTING)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    string(TOUPPER ${linker} linker_upper)
    check_linker_flag(CXX "-fuse-ld=${linker}" VLB_LINKER_${linker_upper})
    if(VLB_LINKER_${linker_upper})
      add_link_options(-fuse-ld=${linker})
      set(VLB_FAST_LINKER_IN_USE ${linker})
      break()
    endif()
  endforeach()
endif()
