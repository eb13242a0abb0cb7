# The fuzz tree (VELTRANE_FUZZ): libFuzzer targets over the internal
# libraries, built by clang in a build tree of its own. Every library is
# instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer without recovery, so every report is a crash;
# the targets link libFuzzer (tests/fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR NOT CMAKE_C_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "VELTRANE_FUZZ needs clang: -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
endif()
if(VELTRANE_SANITIZE OR VELTRANE_TSAN)
  message(FATAL_ERROR "VELTRANE_FUZZ uses a build tree of its own, without VELTRANE_SANITIZE or VELTRANE_TSAN")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -g -O1
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
if(VELTRANE_FUZZ_COVERAGE)
  # Source-based coverage for replaying a grown corpus (tests/fuzz/coverage.sh).
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate -fcoverage-mapping)
endif()
# Only the libraries and the fuzz targets.
set(VELTRANE_TESTS OFF)
set(VELTRANE_BENCH OFF)
