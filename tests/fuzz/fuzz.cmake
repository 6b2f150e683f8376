# libFuzzer target over the name rules, built with clang directly from the sources it needs
# (the rest of the tree is built by the project's own compiler), and a bounded run of it as a
# test.
find_program(DZ_CLANGXX NAMES clang++-14 clang++)
if(NOT DZ_CLANGXX)
  message(STATUS "clang++ not found: the fuzz test is not built")
  return()
endif()

set(dz_fuzz_dir ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
file(MAKE_DIRECTORY ${dz_fuzz_dir}/corpus)
set(dz_titles_fuzz ${dz_fuzz_dir}/titles_fuzz)
set(dz_titles_fuzz_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/titles_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/scanner/titles.cpp
  ${PROJECT_SOURCE_DIR}/src/common/text.cpp
  ${PROJECT_SOURCE_DIR}/src/common/paths.cpp
  ${PROJECT_SOURCE_DIR}/src/common/platform.cpp
  ${PROJECT_SOURCE_DIR}/src/common/platform_posix.cpp
  ${PROJECT_SOURCE_DIR}/src/common/process.cpp
  ${PROJECT_SOURCE_DIR}/src/common/files.cpp)
set(dz_titles_fuzz_headers
  ${PROJECT_SOURCE_DIR}/src/scanner/titles.hpp
  ${PROJECT_SOURCE_DIR}/src/common/text.hpp
  ${PROJECT_SOURCE_DIR}/src/common/paths.hpp
  ${PROJECT_SOURCE_DIR}/src/common/platform.hpp
  ${PROJECT_SOURCE_DIR}/src/common/process.hpp
  ${PROJECT_SOURCE_DIR}/src/common/files.hpp)

add_custom_command(OUTPUT ${dz_titles_fuzz}
  COMMAND ${DZ_CLANGXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${PROJECT_SOURCE_DIR}/src ${ICU_CFLAGS} ${dz_titles_fuzz_sources} ${ICU_LDFLAGS}
          -o ${dz_titles_fuzz}
  DEPENDS ${dz_titles_fuzz_sources} ${dz_titles_fuzz_headers}
  COMMENT "Building the titles fuzz target with clang"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(titles_fuzz ALL DEPENDS ${dz_titles_fuzz})

# New inputs go to the build tree's corpus; the seeds and the dictionary stay in the sources.
add_test(NAME fuzz.titles
  COMMAND ${dz_titles_fuzz} -max_total_time=20 -max_len=512 -timeout=10
          -dict=${CMAKE_CURRENT_SOURCE_DIR}/fuzz/titles.dict
          -artifact_prefix=${dz_fuzz_dir}/
          ${dz_fuzz_dir}/corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/seeds
  WORKING_DIRECTORY ${dz_fuzz_dir})
set_tests_properties(fuzz.titles PROPERTIES TIMEOUT 180)

# The same for the subtitle reader, with seeds of its own (one file of each format and quirk).
set(dz_subtitles_fuzz ${dz_fuzz_dir}/subtitles_fuzz)
file(MAKE_DIRECTORY ${dz_fuzz_dir}/subtitles_corpus)
set(dz_subtitles_fuzz_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/subtitles_fuzz.cpp
  ${PROJECT_SOURCE_DIR}/src/media/subtitles.cpp
  ${PROJECT_SOURCE_DIR}/src/common/text.cpp)
add_custom_command(OUTPUT ${dz_subtitles_fuzz}
  COMMAND ${DZ_CLANGXX} -std=c++20 -g -O1 -fno-omit-frame-pointer
          -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
          -I${PROJECT_SOURCE_DIR}/src ${ICU_CFLAGS} ${dz_subtitles_fuzz_sources} ${ICU_LDFLAGS}
          -o ${dz_subtitles_fuzz}
  DEPENDS ${dz_subtitles_fuzz_sources} ${PROJECT_SOURCE_DIR}/src/media/subtitles.hpp ${PROJECT_SOURCE_DIR}/src/common/text.hpp
  COMMENT "Building the subtitles fuzz target with clang"
  COMMAND_EXPAND_LISTS VERBATIM)
add_custom_target(subtitles_fuzz ALL DEPENDS ${dz_subtitles_fuzz})
add_test(NAME fuzz.subtitles
  COMMAND ${dz_subtitles_fuzz} -max_total_time=20 -max_len=4096 -timeout=10
          -artifact_prefix=${dz_fuzz_dir}/
          ${dz_fuzz_dir}/subtitles_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/subtitle_seeds
  WORKING_DIRECTORY ${dz_fuzz_dir})
set_tests_properties(fuzz.subtitles PROPERTIES TIMEOUT 180)
