# Every module folder carries its own CMakeLists.txt; parents find them here, so adding a module
# never edits a shared file. Modules that mark targets with ov_heavy come first: Ninja 1.11 starts
# ready steps in the order of the build file, so the longest compiles start at once and the short
# ones fill the cores around them, instead of one heavy file running alone at the end.
function(ov_add_subdirectories)
  set(first "")
  set(rest "")
  foreach(dir IN LISTS ARGN)
    set(base ${CMAKE_SOURCE_DIR}/${dir})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${base}/*/CMakeLists.txt)
    list(SORT lists)
    foreach(list_file IN LISTS lists)
      get_filename_component(sub ${list_file} DIRECTORY)
      file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${sub})
      if(rel MATCHES "node_modules" OR (rel MATCHES "^tests/fuzz" AND NOT dir STREQUAL "tests/fuzz"))
        continue()
      endif()
      # Only the outermost lists: a module with nested folders adds them itself.
      set(nested FALSE)
      foreach(other IN LISTS lists)
        get_filename_component(other_dir ${other} DIRECTORY)
        if(NOT other_dir STREQUAL sub)
          string(FIND "${sub}/" "${other_dir}/" pos)
          if(pos EQUAL 0)
            set(nested TRUE)
          endif()
        endif()
      endforeach()
      if(nested)
        continue()
      endif()
      set(heavy FALSE)
      foreach(other IN LISTS lists)
        string(FIND "${other}" "${sub}/" pos)
        if(pos EQUAL 0)
          file(STRINGS ${other} marks REGEX "^[ \t]*ov_heavy\\(")
          if(marks)
            set(heavy TRUE)
          endif()
        endif()
      endforeach()
      if(heavy)
        list(APPEND first ${sub})
      else()
        list(APPEND rest ${sub})
      endif()
    endforeach()
  endforeach()
  foreach(sub IN LISTS first rest)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${sub})
    add_subdirectory(${sub} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# ov_heavy(target ...): the targets' compiles share the ov_heavy job pool (see OvDeps.cmake). For
# targets with a file that needs several GiB to compile under the sanitizers; keep such targets
# small, since every file of theirs waits for the pool.
function(ov_heavy)
  foreach(target IN LISTS ARGN)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE ov_heavy)
  endforeach()
endfunction()

# ov_library(name SOURCES ... [DEPS ...] [PUBLIC_DEPS ...])
# A static library exporting only its own include root: an application module's headers are
# included as "rt/channel.hpp" (root src/), a stand-in's as "platform/webview/app.hpp". A target
# sees another layer's headers only by linking one of its libraries, so a stand-in that includes
# the application fails to build.
function(ov_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^src(/|$)")
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  endif()
  target_link_libraries(${name} PUBLIC ov_options ${A_PUBLIC_DEPS} PRIVATE ${A_DEPS})
endfunction()

# ov_test(name SOURCES ... [LIBS ...] [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test, discovered when CTest runs.
# RUNNER names a program every run of the tests goes through (scripts/with-display for the suites that
# need a display).
function(ov_test name)
  cmake_parse_arguments(A "" "TIMEOUT;RUNNER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # The code under test comes with the include roots of the libraries it links, nothing more.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ov_options ${A_LIBS} GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if("tsan" IN_LIST A_LABELS)
    # The thread-sanitizer run builds only what is labelled for it.
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests ${name})
  endif()
  set(processors 1)
  if(A_RUNNER)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${A_RUNNER})
    # A display, a bus and a web engine's processes per case: CTest counts them as several cores.
    set(processors 4)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}" PROCESSORS ${processors})
endfunction()

# ov_bench(name SOURCES ... [LIBS ...])
function(ov_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ov_options ${A_LIBS} benchmark::benchmark benchmark::benchmark_main)
  ov_benchmark_target(${name})
endfunction()

# ov_benchmark_target(target): scripts/bench builds the ov_benchmarks target only, not the tests.
function(ov_benchmark_target name)
  if(NOT TARGET ov_benchmarks)
    add_custom_target(ov_benchmarks)
  endif()
  add_dependencies(ov_benchmarks ${name})
endfunction()
