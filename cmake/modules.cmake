# Helpers shared by the module, fuzz and benchmark folders.

# vlb_module([DEPS targets...] [EXCLUDE files...])
# Builds the *.cpp files of the current src/ folder into the library vlb_<path_with_underscores>
# and, when tests/<same path>/ holds *.cpp files, the test program test_<same name>.
function(vlb_module)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name ${rel})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${excluded})
  endforeach()
  if(sources)
    add_library(vlb_${name} STATIC ${sources})
    target_include_directories(vlb_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vlb_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(vlb_${name} INTERFACE)
    target_include_directories(vlb_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vlb_${name} INTERFACE ${ARG_DEPS})
  endif()

  if(NOT BUILD_TESTING)
    return()
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${rel}/*.cpp)
  if(tests)
    add_executable(test_${name} ${tests})
    vlb_test_program(test_${name})
    target_include_directories(test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    target_link_libraries(test_${name} PRIVATE vlb_${name} ${ARG_TEST_DEPS} vlb_testsupport
                          GTest::gmock GTest::gtest_main)
    gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${name}" TIMEOUT 600)
  endif()
endfunction()
