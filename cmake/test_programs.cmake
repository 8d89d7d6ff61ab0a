# Settings every test program shares. GoogleTest, GoogleMock and nlohmann/json cost seconds of
# parsing in each test file; one precompiled header, built once per build directory, saves that.

add_executable(vlb_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
target_link_libraries(vlb_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
target_precompile_headers(vlb_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                          <nlohmann/json.hpp>)

# The test programs' own code is compiled with -O1 in the optimised builds: GoogleTest's and
# GoogleMock's templates take far longer at -O2, and the code under test keeps the build's level
# in its libraries. At -O1 GCC 12 reports values kept in std::optional as maybe uninitialized
# where they are not, so that warning is left to the libraries' -O2 build. The precompiled
# header must be built with the same flags as its users.
set(VLB_TEST_OPTIMIZATION $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>
                          $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-Wno-maybe-uninitialized>)
target_compile_options(vlb_test_pch PRIVATE ${VLB_TEST_OPTIMIZATION})

# vlb_test_program(target): applies the shared settings to one test program.
function(vlb_test_program target)
  target_compile_options(${target} PRIVATE ${VLB_TEST_OPTIMIZATION})
  target_precompile_headers(${target} REUSE_FROM vlb_test_pch)
  target_link_libraries(${target} PRIVATE GTest::gmock)
endfunction()
