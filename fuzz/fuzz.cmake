# Fuzz targets: fuzz/<name>_fuzz.cpp, each defining LLVMFuzzerTestOneInput, with its seed corpus in
# fuzz/corpus/<name>/ and the inputs of mended crashes in fuzz/regressions/<name>/.
#
# -DTALVO_FUZZ=ON (clang only, see scripts/fuzz) builds one libFuzzer program per target, named
# <name>_fuzz, with coverage, AddressSanitizer and UndefinedBehaviorSanitizer over the library code.
# Otherwise, in a test build, talvo_fuzz_replay runs every committed input of each target once,
# one CTest test per target.
option(TALVO_FUZZ "Build the libFuzzer targets (clang only)" OFF)

set(TALVO_FUZZ_TARGETS json frame registry settings acp transcript_fold)

if(TALVO_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TALVO_FUZZ needs clang (libFuzzer); configure with CXX=clang++-19")
  endif()
  set(TALVO_FUZZ_SAN -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  # The library code is instrumented for coverage; warnings stay on but do not stop this build.
  foreach(lib ${TALVO_LAYER_LIBRARIES})
    get_target_property(opts ${lib} COMPILE_OPTIONS)
    list(REMOVE_ITEM opts -Werror)
    set_target_properties(${lib} PROPERTIES COMPILE_OPTIONS "${opts}")
    target_compile_options(${lib} PRIVATE -Wno-unknown-warning-option -fsanitize=fuzzer-no-link ${TALVO_FUZZ_SAN})
  endforeach()
  foreach(name ${TALVO_FUZZ_TARGETS})
    add_executable(${name}_fuzz ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
    target_compile_options(${name}_fuzz PRIVATE -Wall -Wextra -fsanitize=fuzzer ${TALVO_FUZZ_SAN})
    target_link_options(${name}_fuzz PRIVATE -fsanitize=fuzzer ${TALVO_FUZZ_SAN})
    target_link_libraries(${name}_fuzz PRIVATE talvo_runtime)
  endforeach()
elseif(TALVO_TESTS AND NOT TALVO_SANITIZE STREQUAL "thread")
  set(srcs ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp)
  foreach(name ${TALVO_FUZZ_TARGETS})
    set(src ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp)
    # Every target defines the same entry point; here each gets a name of its own.
    set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS
                                "LLVMFuzzerTestOneInput=talvo_fuzz_${name}")
    list(APPEND srcs ${src})
  endforeach()
  add_executable(talvo_fuzz_replay ${srcs})
  target_compile_options(talvo_fuzz_replay PRIVATE ${TALVO_WARNINGS})
  target_compile_definitions(talvo_fuzz_replay PRIVATE TALVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_link_libraries(talvo_fuzz_replay PRIVATE talvo_runtime)
  target_precompile_headers(talvo_fuzz_replay REUSE_FROM talvo_base_common)
  foreach(name ${TALVO_FUZZ_TARGETS})
    add_test(NAME talvo_fuzz_replay_${name} COMMAND talvo_fuzz_replay ${name})
  endforeach()
endif()
