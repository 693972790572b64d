# Precompiled headers: the standard library, fmt, the coroutine half of Asio and GoogleTest,
# which most files include, are parsed once per build instead of once per file.
#
# Three headers are precompiled, each once, by a target of its own, and every other target
# reuses one of them (REUSE_FROM): the standard library and fmt for the lower toolkit folders,
# Asio added for the folders from HTTP up and the service, GoogleTest and GoogleMock added for
# the test programs. Loading a precompiled header costs time in proportion to its size (about a
# second per 100 MB with debug information), so each holds what most of its users include, not
# everything: nlohmann-json, Beast and Boost.URL are read as text where they are used.
#
# g++ accepts a precompiled header only where every macro that was defined when it was made is
# defined the same way, so the makers get the least that every user has: fmt's FMT_SHARED, and
# GoogleTest's GTEST_HAS_PTHREAD for the test one. Users with more definitions (Boost.URL's,
# DISCOVERY_SOURCE_DIR) are fine since the headers never look at them. A header that g++ cannot
# use is reported (-Winvalid-pch) and then read as text: a mismatch costs time, not correctness.
#
#   discovery_precompile_headers(<directory>...)   gives every C++ target made in the folders its
#                                                  precompiled header; call it after the folders
#
# -DDISCOVERY_PCH=OFF builds without them, as the fuzz build does (clang and the sanitizers would
# need a set of their own). A build without them is also the check that every file includes what
# it uses, since a precompiled header makes its contents visible everywhere.

option(DISCOVERY_PCH "Precompile the third-party headers that most files include" ON)
if(DISCOVERY_FUZZ OR CMAKE_DISABLE_PRECOMPILE_HEADERS)
  set(DISCOVERY_PCH OFF)
endif()

# What nearly every file includes: the standard library and fmt (through the logger).
set(DISCOVERY_PCH_BASE
  <algorithm> <any> <array> <atomic> <charconv> <chrono> <condition_variable> <cstdint>
  <cstring> <deque> <expected> <filesystem> <fstream> <functional> <future> <map> <memory>
  <mutex> <optional> <set> <shared_mutex> <span> <sstream> <string> <string_view> <thread>
  <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>)
# What every file above the HTTP layer includes: the coroutine and timer half of Asio.
set(DISCOVERY_PCH_ASIO
  <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/detached.hpp> <boost/asio/executor_work_guard.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)

# ccache caches a file compiled with a precompiled header only when told that the header's
# macros and __DATE__/__TIME__ may be trusted, and keeps its direct mode only when a header may
# be newer than the compilation (the precompiled header is made just before its users). The
# build passes that to a ccache launcher itself instead of relying on each machine's ccache.conf.
if(DISCOVERY_PCH AND CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(CMAKE_CXX_COMPILER_LAUNCHER
      env CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
      ${CMAKE_CXX_COMPILER_LAUNCHER})
endif()

if(DISCOVERY_PCH)
  set(pch_source ${CMAKE_BINARY_DIR}/pch/pch.cc)
  file(CONFIGURE OUTPUT ${pch_source} CONTENT "// The precompiled headers' own unit.\n")
  function(discovery_pch_maker name)
    cmake_parse_arguments(P "" "" "HEADERS;LIBS" ${ARGN})
    add_library(${name} OBJECT ${pch_source})
    target_link_libraries(${name} PRIVATE fmt::fmt ${P_LIBS})
    target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  endfunction()
  discovery_pch_maker(discovery_pch_base HEADERS ${DISCOVERY_PCH_BASE})
  discovery_pch_maker(discovery_pch_asio HEADERS ${DISCOVERY_PCH_BASE} ${DISCOVERY_PCH_ASIO}
                      LIBS Boost::headers)
  discovery_pch_maker(discovery_pch_test
                      HEADERS ${DISCOVERY_PCH_BASE} ${DISCOVERY_PCH_ASIO} <gtest/gtest.h>
                              <gmock/gmock.h>
                      LIBS Boost::headers GTest::gtest GTest::gmock)
endif()

function(discovery_precompile_headers)
  if(NOT DISCOVERY_PCH)
    return()
  endif()
  foreach(dir ${ARGN})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(links ${target} LINK_LIBRARIES)
      # Every user of the precompiled header has fmt's definition: targets without it (none
      # today) compile as they are.
      set(libs "${links}")
      if(NOT "${libs}" MATCHES "(^|;)(tools|tools_[a-z_]+|discovery_core|fmt::fmt)(;|$)")
        continue()
      endif()
      if("${libs}" MATCHES "GTest::")
        target_precompile_headers(${target} REUSE_FROM discovery_pch_test)
      elseif("${libs}" MATCHES "(^|;)(Boost::headers|tools|tools_http|tools_tracing|discovery_core)(;|$)")
        target_precompile_headers(${target} REUSE_FROM discovery_pch_asio)
      else()
        target_precompile_headers(${target} REUSE_FROM discovery_pch_base)
      endif()
    endforeach()
  endforeach()
endfunction()
