# Each module is one library built from every source in its folder tree, and one test program built
# from every *_test.cpp beside them, so that adding a file never means editing a build file.
set(QM_WARNINGS -Wall -Wextra -Wpedantic -Werror)
# g++ 12 with optimisation reports false -Wrestrict overlaps inside std::string's own inlined code
# (GCC bug 105651), which breaks the release build of the benchmarks.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QM_WARNINGS -Wno-restrict)
endif()
# g++'s flow-based warnings depend on what the optimiser inlines: at -O2/-O3 they fire inside the
# standard library's own code (a std::string member of an aggregate "may be used uninitialized").
# Optimised builds still print them, but only the checked (Debug) build lets them fail.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QM_WARNINGS
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=maybe-uninitialized>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=array-bounds>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overflow>
    $<$<NOT:$<CONFIG:Debug>>:-Wno-error=stringop-overread>)
endif()

function(qm_module target dir)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS "${dir}/*.cpp")
  # Sub-folders that are modules of their own.
  foreach(pattern ${M_EXCLUDE})
    list(FILTER all_sources EXCLUDE REGEX "${pattern}")
  endforeach()
  set(lib_sources ${all_sources})
  list(FILTER lib_sources EXCLUDE REGEX "_test\\.cpp$")
  set(test_sources ${all_sources})
  list(FILTER test_sources INCLUDE REGEX "_test\\.cpp$")
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
  endif()
  if(lib_sources)
    target_compile_options(${target} PRIVATE ${QM_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_compile_options(${target}_tests PRIVATE ${QM_WARNINGS})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${target}_tests
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      PROPERTIES ENVIRONMENT "QM_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
      DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

# The GUI tests' session bus: the system's session services, but not the desktop portals. A test has no
# use for them, and the document portal, started on demand, outlived the bus it came from with its file
# system mounted and once held ctest's output open for minutes after the last test had passed.
set(QM_TEST_BUS_DIR "${CMAKE_BINARY_DIR}/test-session-bus")
file(REMOVE_RECURSE "${QM_TEST_BUS_DIR}")
file(MAKE_DIRECTORY "${QM_TEST_BUS_DIR}/services")
file(GLOB qm_session_services "/usr/share/dbus-1/services/*.service")
foreach(service IN LISTS qm_session_services)
  get_filename_component(name "${service}" NAME)
  if(NOT name MATCHES "^org\\.freedesktop\\.(impl\\.)?portal\\.")
    file(CREATE_LINK "${service}" "${QM_TEST_BUS_DIR}/services/${name}" SYMBOLIC)
  endif()
endforeach()
file(WRITE "${QM_TEST_BUS_DIR}/session.conf" "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"
 \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${QM_TEST_BUS_DIR}/services</servicedir>
  <policy context=\"default\">
    <allow send_destination=\"*\" eavesdrop=\"true\"/>
    <allow eavesdrop=\"true\"/>
    <allow own=\"*\"/>
  </policy>
</busconfig>
")

# A test program of the files `*_gui_test.cpp` in `dir`, run under a virtual X server with a session bus
# of its own (the test starts both, so it runs the same from ctest, scripts/test and CI); labelled "gui".
#   qm_gui_test(target dir LIBS libs... [ENVIRONMENT "NAME=value"])
function(qm_gui_test target dir)
  cmake_parse_arguments(GUI "" "ENVIRONMENT" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*_gui_test.cpp")
  add_executable(${target} ${sources})
  target_compile_options(${target} PRIVATE ${QM_WARNINGS})
  target_link_libraries(${target} PRIVATE ${GUI_LIBS} GTest::gtest_main)
  add_test(NAME ${target}
    COMMAND xvfb-run -a dbus-run-session --config-file=${QM_TEST_BUS_DIR}/session.conf -- $<TARGET_FILE:${target}>
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
  # A journey in a checked build on a busy machine of two cores takes minutes: the limit only ends
  # one that hangs.
  set_tests_properties(${target} PROPERTIES LABELS gui TIMEOUT 900)
  if(GUI_ENVIRONMENT)
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${GUI_ENVIRONMENT}")
  endif()
endfunction()
