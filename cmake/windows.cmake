# The Windows build, cross-compiled with cmake/toolchains/windows-x86_64.cmake:
# the platform's Windows implementation (src/platform/windows/, so far what
# the folders below need), the folders of src/ that build for Windows on it,
# and their unit tests under Wine (tests/CMakeLists.txt). The others wait for
# the rest of the platform's Windows implementation.
#
# Boost (header-only Asio and Beast; Boost.JSON header-only, compiled in one
# unit) and fmt (FMT_HEADER_ONLY) are Debian's Linux packages. Their folders
# are reached through a folder of links, so that /usr/include itself, glibc's
# and Linux's headers, never joins the cross build.
set(CORVANE_DEBIAN_HEADERS ${CMAKE_BINARY_DIR}/debian-include)
file(MAKE_DIRECTORY ${CORVANE_DEBIAN_HEADERS})
foreach(dir boost fmt)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: scripts/deps.sh windows installs it")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${CORVANE_DEBIAN_HEADERS}/${dir} SYMBOLIC)
endforeach()
file(STRINGS /usr/include/boost/version.hpp boost_version REGEX "^#define BOOST_LIB_VERSION ")
if(NOT boost_version MATCHES "\"1_81\"")
  message(FATAL_ERROR "Boost 1.81 is needed in /usr/include/boost, found: ${boost_version}")
endif()

add_library(corvane_windows_deps INTERFACE)
target_include_directories(corvane_windows_deps SYSTEM INTERFACE ${CORVANE_DEBIAN_HEADERS})
target_compile_definitions(corvane_windows_deps INTERFACE
  # Windows 10 and later; Asio picks its Windows calls from this.
  _WIN32_WINNT=0x0A00
  BOOST_ASIO_NO_DEPRECATED
  # Boost's and fmt's sources inside our own libraries: nothing to link but Windows'.
  BOOST_JSON_NO_LIB BOOST_CONTAINER_NO_LIB BOOST_SYSTEM_NO_LIB
  FMT_HEADER_ONLY)
# Asio's sockets.
target_link_libraries(corvane_windows_deps INTERFACE ws2_32 mswsock)

set(boost_json_unit ${CMAKE_BINARY_DIR}/boost_json.cpp)
file(CONFIGURE OUTPUT ${boost_json_unit} CONTENT "#include <boost/json/src.hpp>\n")
add_library(corvane_boost_json STATIC ${boost_json_unit})
target_link_libraries(corvane_boost_json PUBLIC corvane_windows_deps)

add_library(corvane_warnings INTERFACE)
target_compile_options(corvane_warnings INTERFACE -Wall -Wextra $<$<BOOL:${CORVANE_WERROR}>:-Werror>)

# The platform, from the Windows folder: the interfaces its callers here
# include, with the Windows calls behind them.
add_library(corvane_platform STATIC
  src/platform/windows/files.cpp
  src/platform/windows/hangup_poller.cpp
  src/platform/windows/local_time.cpp
  src/platform/windows/output.cpp
  src/platform/windows/pcsc_api.cpp
  src/platform/windows/processors.cpp
  src/platform/windows/socket_send.cpp)
target_include_directories(corvane_platform PUBLIC src)
target_link_libraries(corvane_platform PUBLIC corvane_windows_deps PRIVATE corvane_warnings)
target_compile_definitions(corvane_platform PRIVATE NOMINMAX WIN32_LEAN_AND_MEAN)

# The Linux build's libraries of these folders, each with every source of its
# folder.
function(corvane_windows_library name)
  file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} src/${name}/*.cpp)
  add_library(corvane_${name} STATIC ${sources})
  target_link_libraries(corvane_${name} PUBLIC ${ARGN} PRIVATE corvane_warnings)
endfunction()
corvane_windows_library(common corvane_platform corvane_boost_json corvane_windows_deps)
corvane_windows_library(rpc corvane_common)

if(CORVANE_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
