# Build settings of the libFuzzer build (KEYVANE_BUILD_FUZZ=ON), applied to every
# target before the libraries are added, so that the libraries' code carries
# the coverage instrumentation libFuzzer steers by.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "KEYVANE_BUILD_FUZZ needs clang: configure with CC=clang CXX=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)

# Clang 14 cannot emit the prologue data of UBSan's "function" check (a clang-only
# check; GCC's UBSan has none) for split coroutines: "Cannot represent a
# difference across sections" on every Asio coroutine.
if(KEYVANE_SANITIZE MATCHES "undefined")
  add_compile_options(-fno-sanitize=function)
endif()

# libstdc++ 12 hides std::expected from clang 14; fuzz/compat/expected supplies it.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS -std=c++2b)
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }" KEYVANE_HAVE_STD_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT KEYVANE_HAVE_STD_EXPECTED)
  include_directories(BEFORE SYSTEM ${CMAKE_CURRENT_LIST_DIR}/compat)
endif()

# GCC keeps libbacktrace's header (Boost.Stacktrace's back end, used by the HTTP
# fault recovery) in its private include folder, which clang does not search.
# Only that header is made visible, not GCC's other private headers.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE gcc_status)
if(gcc_status EQUAL 0 AND EXISTS ${gcc_include}/backtrace.h)
  set(backtrace_dir ${PROJECT_BINARY_DIR}/fuzz/backtrace-include)
  file(MAKE_DIRECTORY ${backtrace_dir})
  foreach(header backtrace.h backtrace-supported.h)
    file(CREATE_LINK ${gcc_include}/${header} ${backtrace_dir}/${header} SYMBOLIC)
  endforeach()
  include_directories(SYSTEM ${backtrace_dir})
endif()
