# Small helpers shared by every CMakeLists.txt of the project.

function(ks_add_subdirectories root)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS
       RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l IN LISTS lists)
    get_filename_component(dir ${l} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# ks_library(NAME name SOURCES ... DEPS ...)
# Creates the static library ks_<name>; include paths are rooted at src/.
function(ks_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(ks_${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(ks_${A_NAME} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(ks_${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# ks_program(NAME name SOURCES ... DEPS ...)
function(ks_program)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS})
endfunction()

# ks_test(NAME name SOURCES ... DEPS ... [PG] [LABELS ...])
# PG marks a test program that needs the test PostgreSQL cluster (label "pg");
# the others are labelled "unit" and built together by the target unit_tests.
function(ks_test)
  cmake_parse_arguments(A "PG" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_include_directories(${A_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  set(labels ${A_LABELS})
  if(A_PG)
    list(APPEND labels pg)
  else()
    list(APPEND labels unit)
    if(NOT TARGET unit_tests)
      add_custom_target(unit_tests)
    endif()
    add_dependencies(unit_tests ${A_NAME})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${A_NAME} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "KS_SOURCE_DIR=${PROJECT_SOURCE_DIR};KS_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# ks_api_area(lib ...): an API area's handler libraries. The API set-up
# (src/apisetup) links every one of them, so an area needs no edit elsewhere
# in the build; its handlers are plugged in by one Plug call in the set-up.
function(ks_api_area)
  set_property(GLOBAL APPEND PROPERTY KS_API_AREAS ${ARGN})
endfunction()

# Called once every directory is read (deferred from src/apisetup).
function(ks_link_api_areas)
  get_property(areas GLOBAL PROPERTY KS_API_AREAS)
  target_link_libraries(ks_apisetup PUBLIC ${areas})
endfunction()
