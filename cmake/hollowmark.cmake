# Every directory below DIR that holds a CMakeLists.txt is one component of the
# build. Further arguments (EXCLUDE_FROM_ALL) go to add_subdirectory.
function(hm_add_components dir)
  file(GLOB lists RELATIVE ${CMAKE_SOURCE_DIR}/${dir} CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${dir}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(l ${lists})
    get_filename_component(sub ${l} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${dir}/${sub} ${CMAKE_BINARY_DIR}/${dir}/${sub} ${ARGN})
  endforeach()
endfunction()

# hm_library(NAME SOURCES ... DEPS ...): a static library of our own code.
function(hm_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE hm_flags)
endfunction()

# hm_test(NAME SOURCES ... DEPS ... [LABELS ...] [NEEDS_DB] [SERIAL]):
# a GoogleTest binary registered with CTest. NEEDS_DB marks tests that use the
# test stack's PostgreSQL; SERIAL ones own the fixed server ports while they run.
function(hm_test name)
  cmake_parse_arguments(A "NEEDS_DB;SERIAL" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main hm_flags)
  # The fuzz build defines the unit tests (other targets refer to them) but
  # neither builds nor runs them.
  if(HM_FUZZ)
    return()
  endif()
  add_test(NAME ${name} COMMAND ${name})
  set(labels ${A_LABELS})
  if(A_NEEDS_DB)
    list(APPEND labels db)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK server_ports)
  endif()
endfunction()
