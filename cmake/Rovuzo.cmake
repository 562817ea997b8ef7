# A test binary named in ROVUZO_UNITY_TESTS is built as a unity build: its
# files are compiled a few at a time, so the headers and the inline and
# template code they share are compiled once per batch instead of once per
# file (appstate_tests under ASan: under a third of the CPU time). The
# files of such a binary keep their file-local names distinct, since a batch
# shares one anonymous namespace.
function(rovuzo_unity_tests target)
  if(target IN_LIST ROVUZO_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ROVUZO_UNITY_BATCH_SIZE})
  endif()
endfunction()

# rovuzo_sort_by_file_name(<var>)
# Sorts a list of paths by their file names alone, so that a unity build's
# batches do not change when files move between folders.
function(rovuzo_sort_by_file_name var)
  set(_keyed "")
  foreach(_path IN LISTS ${var})
    get_filename_component(_name ${_path} NAME)
    list(APPEND _keyed "${_name}|${_path}")
  endforeach()
  list(SORT _keyed)
  list(TRANSFORM _keyed REPLACE "^[^|]*\\|" "")
  set(${var} ${_keyed} PARENT_SCOPE)
endfunction()

# rovuzo_test_runtime_env(<var>)
# Sets <var> to the test property that gives a test process a runtime folder
# in the build tree. Calls of the stack and the engine, and the application's
# device queries, open the sound server's defaults; a sound client with no
# runtime folder makes one in /tmp and links it from the user's settings. No
# server runs in this one: tests that need a server start their own.
function(rovuzo_test_runtime_env var)
  set(${var} ENVIRONMENT "XDG_RUNTIME_DIR=${PROJECT_BINARY_DIR}/test-runtime" PARENT_SCOPE)
endfunction()

# rovuzo_use_core_test_main(<target>)
# Gives a test binary of a layer above the native ones (once the core
# library exists) the main that removes its test-run folder at exit.
function(rovuzo_use_core_test_main target)
  if(TARGET rovuzo_core_test_main)
    target_link_libraries(${target} PRIVATE rovuzo_core_test_main)
  endif()
endfunction()

# Every ctest entry of a GoogleTest binary runs through this script: the entry
# fails when the binary fails (a failed case, a sanitizer report), and is
# skipped (exit 77) only when every case that ran skipped.
set(ROVUZO_GTEST_ENTRY ${PROJECT_SOURCE_DIR}/tests/run_gtest_entry.py)

# rovuzo_gtest_discover(<target> <gtest_discover_tests arguments>...)
# Registers each case of a GoogleTest binary as its own ctest entry, run
# through the entry script.
function(rovuzo_gtest_discover target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${ROVUZO_GTEST_ENTRY})
  gtest_discover_tests(${target} ${ARGN})
endfunction()

# rovuzo_gtest_test(NAME <name> COMMAND <command>...)
# One ctest entry that runs a GoogleTest binary (or a script that runs it
# with its arguments) through the entry script.
function(rovuzo_gtest_test)
  cmake_parse_arguments(ARG "" "NAME" "COMMAND" ${ARGN})
  add_test(NAME ${ARG_NAME} COMMAND ${ROVUZO_GTEST_ENTRY} ${ARG_COMMAND})
  set_tests_properties(${ARG_NAME} PROPERTIES SKIP_RETURN_CODE 77)
endfunction()

# rovuzo_layer_tests(<layer> <library> <label>)
# Builds every tests/*.cpp of the current layer into one GoogleTest binary
# and registers its cases with ctest under the given label.
function(rovuzo_layer_tests layer lib label)
  if(ROVUZO_FUZZ)
    return()
  endif()
  file(GLOB_RECURSE _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _tests)
    return()
  endif()
  rovuzo_sort_by_file_name(_tests)
  add_executable(${layer}_tests ${_tests})
  target_link_libraries(${layer}_tests PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  rovuzo_use_core_test_main(${layer}_tests)
  target_include_directories(${layer}_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  # Tests find their peers' scripts and data under the source tree.
  target_compile_definitions(${layer}_tests PRIVATE ROVUZO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  rovuzo_unity_tests(${layer}_tests)
  set(_env "")
  if(label MATCHES "^(native|engine|app)$")
    rovuzo_test_runtime_env(_env)
  endif()
  rovuzo_gtest_discover(${layer}_tests
    PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77 ${_env}
    DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endfunction()

# rovuzo_module_layer(<target>)
# Makes a static library of a layer that the native engine's module contains
# position-independent. Nothing outside the module replaces its functions, so
# calls inside it need not allow for that.
function(rovuzo_module_layer target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE -fno-semantic-interposition)
endfunction()
