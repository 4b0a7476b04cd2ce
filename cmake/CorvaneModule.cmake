# Shared per-target settings and the module helper.

add_library(corvane_all INTERFACE)

# Sanitized binaries run several times slower: test time-outs (seconds) scale with it.
if(CORVANE_SANITIZE STREQUAL "")
  set(CORVANE_TEST_TIMEOUT_SCALE 1)
else()
  set(CORVANE_TEST_TIMEOUT_SCALE 4)
endif()

# corvane_target_settings(<target> [TEST]): warnings, sanitizers and optimisation. TEST marks test
# code (test binaries, their support library): the sanitizers are there to check the daemon's
# code, and test files, heavy with test macros, make most of the compile time. So test code is
# built at -O1 in plain builds (the daemon keeps -O2), at -O0 in sanitizer builds, and under ASan
# without UBSan, whose checks cost more compile time than ASan's own. The daemon's code, and the
# corvane binary the end-to-end tests run, keep -O1 and both sanitizers.
function(corvane_target_settings target)
  cmake_parse_arguments(S "TEST" "" "" ${ARGN})
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Werror)
  # GCC 12 reports false -Wrestrict positives inside std::string at -O2 (a known compiler bug).
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # Sanitizer builds only run the suites: -O1 keeps them fast enough, -g1 keeps line numbers in
  # reports while cutting compile and link time.
  if(NOT CORVANE_SANITIZE STREQUAL "")
    target_compile_options(${target} PRIVATE -O1 -g1)
  elseif(S_TEST AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_options(${target} PRIVATE -O1)
  endif()
  if(CORVANE_SANITIZE STREQUAL "address")
    if(S_TEST)
      target_compile_options(${target} PRIVATE -O0 -fsanitize=address -fno-omit-frame-pointer)
    else()
      target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                               -fno-sanitize-recover=undefined)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  elseif(CORVANE_SANITIZE STREQUAL "thread")
    if(S_TEST)
      target_compile_options(${target} PRIVATE -O0)
    endif()
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(${target} PRIVATE -fsanitize=thread)
  elseif(CORVANE_SANITIZE STREQUAL "undefined")
    target_compile_options(${target} PRIVATE -fsanitize=undefined -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=undefined)
  elseif(NOT CORVANE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "unknown CORVANE_SANITIZE value: ${CORVANE_SANITIZE}")
  endif()
  # Clang links its sanitizer runtime statically by default. The shared one, as with GCC, lets the
  # poll wrapper that tests preload into the daemon come before the runtime's own poll.
  if(NOT CORVANE_SANITIZE STREQUAL "" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} --print-runtime-dir
                    OUTPUT_VARIABLE rtdir OUTPUT_STRIP_TRAILING_WHITESPACE)
    target_link_options(${target} PRIVATE -shared-libsan -Wl,-rpath,${rtdir})
  endif()
  # The fuzz targets link the daemon's libraries of the ASan build: its code carries libFuzzer's
  # coverage hooks, which the sanitizer runtime answers with no-ops in every other binary.
  if(CORVANE_FUZZ AND NOT S_TEST)
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# corvane_module(<name> DEPS <libs...>): a static library from every .cpp of the current folder.
# The library is called corvane_<name> (slashes become underscores).
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  string(REPLACE "/" "_" lib "corvane_${name}")
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${lib} STATIC ${srcs})
  corvane_target_settings(${lib})
  target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${lib} PUBLIC ${M_DEPS})
  target_link_libraries(corvane_all INTERFACE ${lib})
endfunction()

# corvane_test(<name> SOURCES <files...> DEPS <libs...> [LABELS <labels...>] [COST <n>]): one
# GoogleTest binary whose cases become separate CTest tests. CTest starts tests of higher COST
# first (until it has timings of its own), so the longest ones run beside the rest, not after.
function(corvane_test name)
  cmake_parse_arguments(T "" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  corvane_target_settings(${name} TEST)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} corvane_test_support GTest::gmock GTest::gtest
                                        corvane_paho_poll_cap_obj ${CMAKE_DL_LIBS})
  # The MQTT library resolves its poll to the binary's own (tests/support/preload).
  target_link_options(${name} PRIVATE -Wl,--export-dynamic-symbol=poll)
  math(EXPR timeout "180 * ${CORVANE_TEST_TIMEOUT_SCALE}")
  if(NOT T_COST)
    set(T_COST 0)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${timeout} COST ${T_COST})
endfunction()
