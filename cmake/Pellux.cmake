# pellux_library(<name> DEPS <targets...>): the library target pellux_<name> from every .cpp of
# the calling folder. Sources are globbed so that adding a file needs no build-file edit.
function(pellux_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(srcs)
    add_library(pellux_${name} STATIC ${srcs})
    target_include_directories(pellux_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(pellux_${name} PUBLIC ${ARG_DEPS} PRIVATE pellux_warnings)
  else()
    add_library(pellux_${name} INTERFACE)
    target_include_directories(pellux_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(pellux_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# pellux_test(<name> DEPS <targets...>): the GoogleTest executable <name>_test from every .cpp of
# the calling folder, registered with CTest.
function(pellux_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_test ${srcs})
  target_include_directories(${name}_test PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name}_test PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main
                                             pellux_warnings)
  gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# Adds every sub-folder of the calling folder that has a CMakeLists.txt.
function(pellux_add_subfolders)
  file(GLOB entries LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(entry ${entries})
    if(IS_DIRECTORY ${entry} AND EXISTS ${entry}/CMakeLists.txt)
      add_subdirectory(${entry})
    endif()
  endforeach()
endfunction()
