# Shared build helpers for every layer.

set(KOVA_WARNINGS -Wall -Wextra -Wpedantic -Wno-unused-parameter -Wno-missing-field-initializers)

# kova_library(<name> [SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A layer library: warnings on, includes rooted at src/.
function(kova_library name)
  cmake_parse_arguments(ARG "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SHARED)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
endfunction()

# The settings files a test run reads from the build tree: owner-only copies of the installed
# defaults (the code itself names no build-tree path).
set(KOVA_TEST_SETTINGS
  "KOVA_STRING_CIPHER_KEY_FILE=${PROJECT_BINARY_DIR}/share/kova/string_cipher.key"
  "KOVA_KEY_MATERIAL=${PROJECT_BINARY_DIR}/share/kova/key-material.conf")

# kova_test_settings(<test>...): gives tests made with add_test (scripts, wrapped binaries) the
# same settings files; call it in the directory that made them.
function(kova_test_settings)
  set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT ${KOVA_TEST_SETTINGS})
endfunction()

# kova_gtest(<name> SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable registered with CTest, one CTest entry per test case.
function(kova_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_compile_options(${name} PRIVATE ${KOVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  # An empty LABELS value would shift the property pairs, so every test carries at least "unit".
  # Discovered tests take a single label, so several are joined ("lab-nosan"); ctest's -L and
  # -LE match labels as regular expressions, so `-L lab` and `-LE nosan` both still find it.
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  list(JOIN ARG_LABELS "-" ARG_LABELS)
  include(GoogleTest)
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  # The environment is set after discovery, from a file of our own: passed through
  # discovery's PROPERTIES, a list of variables reaches the test as its first one only.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  list(JOIN KOVA_TEST_SETTINGS ";" settings)
  file(WRITE ${env_file}
    "if(DEFINED ${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT\n"
    "    \"KOVA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KOVA_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=offscreen;"
    "${settings}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()

# kova_fuzzer(<name> SOURCES ... LIBS ...): a libFuzzer target, only in fuzz builds.
function(kova_fuzzer name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT KOVA_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY KOVA_FUZZERS ${name})
endfunction()

# kova_link_crypto_module(<target>): loads libqvcrypto.so into an executable that also carries
# kit code from the static layers. The module's load-time self test then runs in the process,
# and the executable exports the kit's status word accessors so the module's calls bind to the
# executable's copy: one self-test status gates every kit entry point of the process.
function(kova_link_crypto_module target)
  target_link_libraries(${target} PRIVATE "-Wl,--push-state,--no-as-needed" qvcrypto "-Wl,--pop-state")
  target_link_options(${target} PRIVATE
    "-Wl,--dynamic-list=${PROJECT_SOURCE_DIR}/cmake/kit_status.dynlist")
endfunction()
