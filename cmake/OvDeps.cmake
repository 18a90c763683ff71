# Every outside library as an imported target. scripts/setup installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(MPG123 REQUIRED IMPORTED_TARGET libmpg123)
pkg_check_modules(SAMPLERATE REQUIRED IMPORTED_TARGET samplerate)
pkg_check_modules(SNDFILE REQUIRED IMPORTED_TARGET sndfile)
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
# The desktop backend's windows and web views.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET GLOBAL gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET GLOBAL webkit2gtk-4.1)

if(OV_BUILD_TESTS)
  find_package(GTest REQUIRED)
  # The AST codec is checked against the reference library: scripts/setup installs it.
  find_package(Protobuf REQUIRED)
endif()
if(OV_BUILD_BENCH)
  find_package(benchmark REQUIRED)
  pkg_check_modules(SOUNDTOUCH IMPORTED_TARGET soundtouch)
endif()

# A compiler cache where the machine has one. The base folder and no hashed working folder let a
# fresh clone in another folder hit what an earlier build cached. The cache lives under the user's
# cache folder, outside every build tree (CCACHE_DIR at configure time chooses another), and the
# folder is fixed here so that a build started from anywhere uses it. scripts/setup sets its size.
find_program(OV_CCACHE ccache)
if(OV_CCACHE AND (NOT CMAKE_CXX_COMPILER_LAUNCHER OR CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache$"))
  if(DEFINED ENV{CCACHE_DIR})
    set(ov_ccache_dir $ENV{CCACHE_DIR})
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(ov_ccache_dir $ENV{XDG_CACHE_HOME}/ccache)
  else()
    set(ov_ccache_dir $ENV{HOME}/.cache/ccache)
  endif()
  set(ov_launcher ${CMAKE_COMMAND} -E env CCACHE_DIR=${ov_ccache_dir} CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_NOHASHDIR=1 CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${OV_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${ov_launcher} CACHE STRING "" FORCE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ov_launcher} CACHE STRING "" FORCE)
endif()

# Under the sanitizers the compiles of targets marked ov_heavy (Beast's stream stacks) take up to
# OV_HEAVY_GIB each, every other file under one GiB. They get a pool of their own, sized by the
# memory left after one GiB per core (two to four at once), so the rest of the build can run one job
# per core. Without the sanitizers no file comes near that, and the pool only orders them first.
set(OV_HEAVY_GIB 2 CACHE STRING "GiB one heavy compile may take")
set(OV_HEAVY_JOBS "" CACHE STRING "Heavy compiles at once (empty: from the available memory)")
cmake_host_system_information(RESULT ov_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(OV_HEAVY_JOBS)
  set(ov_heavy_jobs ${OV_HEAVY_JOBS})
elseif(NOT OV_SANITIZE)
  set(ov_heavy_jobs ${ov_cores})
else()
  cmake_host_system_information(RESULT ov_mem_mib QUERY AVAILABLE_PHYSICAL_MEMORY)
  math(EXPR ov_heavy_jobs "(${ov_mem_mib} / 1024 - ${ov_cores}) / ${OV_HEAVY_GIB}")
  if(ov_heavy_jobs GREATER 4)
    set(ov_heavy_jobs 4)
  elseif(ov_heavy_jobs LESS 2)
    set(ov_heavy_jobs 2)
  endif()
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS ov_heavy=${ov_heavy_jobs})

# Flags every target of ours takes (never global flags).
add_library(ov_options INTERFACE)
target_compile_options(ov_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
target_compile_definitions(ov_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_HAS_CO_AWAIT
  OV_VERSION="${PROJECT_VERSION}")
target_link_libraries(ov_options INTERFACE Threads::Threads)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Asio's coroutine frames trip this warning without a fault.
  target_compile_options(ov_options INTERFACE -Wno-mismatched-new-delete)
endif()
if(OV_SANITIZE)
  list(JOIN OV_SANITIZE "," san)
  # -O1 -g1 after the build type's flags: the sanitizer builds compile about twice as fast, and the reports
  # still carry file and line for every frame.
  target_compile_options(ov_options INTERFACE -fsanitize=${san} -fno-omit-frame-pointer -fno-sanitize-recover=undefined
    -O1 -g1)
  target_link_options(ov_options INTERFACE -fsanitize=${san})
endif()
