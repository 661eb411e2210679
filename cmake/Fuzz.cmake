# The fuzz build: every object of the core and the targets under
# tests/fuzz/ instrumented for libFuzzer's coverage feedback, with
# AddressSanitizer and UndefinedBehaviorSanitizer. Configure it in a build
# folder of its own with clang (Debian's clang-16: clang 14 cannot compile
# GCC 12's <expected>):
#   CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DMOSSGROVE_FUZZ=ON
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "MOSSGROVE_FUZZ needs clang (CC=clang-16 CXX=clang++-16)")
endif()
if(MOSSGROVE_SANITIZE)
  message(FATAL_ERROR "MOSSGROVE_FUZZ brings its own sanitizers; leave MOSSGROVE_SANITIZE off")
endif()

set(MOSSGROVE_FUZZ_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
    -fno-omit-frame-pointer -gline-tables-only
    -fsanitize-coverage-ignorelist=${CMAKE_CURRENT_LIST_DIR}/fuzz-coverage-ignore.txt)
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:${MOSSGROVE_FUZZ_FLAGS}>")
add_link_options(-fsanitize=address,undefined)
# Clang 16 implements what GCC 12's <expected> needs of concepts (conditionally
# trivial special members) but still announces the older level, so the header
# would hide std::expected; announce the level it has.
add_compile_options("$<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts;-D__cpp_concepts=202002L;-Wno-builtin-macro-redefined>")
