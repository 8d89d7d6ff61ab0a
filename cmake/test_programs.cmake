# Settings every test program shares. GoogleTest, GoogleMock and nlohmann/json cost seconds of
# parsing in each test file; one precompiled header, built once per build directory, saves that.

add_executable(vlb_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch_main.cpp)
target_link_libraries(vlb_test_pch PRIVATE GTest::gmock nlohmann_json::nlohmann_json)
target_precompile_headers(vlb_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>
                          <nlohmann/json.hpp>)

# vlb_test_program(target): applies the shared settings to one test program.
function(vlb_test_program target)
  target_precompile_headers(${target} REUSE_FROM vlb_test_pch)
  target_link_libraries(${target} PRIVATE GTest::gmock)
endfunction()
