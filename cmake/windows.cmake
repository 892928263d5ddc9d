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
  # windows.h without winsock.h, which Asio's winsock2.h replaces, and
  # without the min and max macros.
  WIN32_LEAN_AND_MEAN NOMINMAX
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
file(GLOB platform_sources CONFIGURE_DEPENDS src/platform/windows/*.cpp)
add_library(corvane_platform STATIC ${platform_sources})
target_include_directories(corvane_platform PUBLIC src)
target_link_libraries(corvane_platform PUBLIC corvane_windows_deps PRIVATE corvane_warnings)
# Security descriptors (advapi32), the known folders (shell32, ole32).
target_link_libraries(corvane_platform PRIVATE advapi32 shell32 ole32)
target_compile_definitions(corvane_platform PRIVATE UNICODE _UNICODE)
include(cmake/windows_pcsc.cmake)

# The Linux build's libraries of these folders, each with every source of its
# folder.
function(corvane_windows_library name)
  file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} src/${name}/*.cpp)
  # The service's main() is the program's, not the library's.
  list(REMOVE_ITEM sources src/app/main.cpp)
  add_library(corvane_${name} STATIC ${sources})
  target_link_libraries(corvane_${name} PUBLIC ${ARGN} PRIVATE corvane_warnings)
endfunction()
corvane_windows_library(common corvane_platform corvane_boost_json corvane_windows_deps)
corvane_windows_library(rpc corvane_common)
corvane_windows_library(consent corvane_common)
# PC/SC through Windows' winscard.dll.
corvane_windows_library(pcsc corvane_common winscard)
corvane_windows_library(readers corvane_rpc corvane_pcsc)
corvane_windows_library(jobs corvane_readers)
corvane_windows_library(methods corvane_jobs corvane_readers)
corvane_windows_library(connection corvane_methods)
corvane_windows_library(http corvane_connection corvane_consent)
corvane_windows_library(app corvane_http)
target_compile_definitions(corvane_app PRIVATE CORVANE_VERSION="${PROJECT_VERSION}")

# The service. Its manifest asks for the common controls' version 6 (the
# desktop question's dialog) and says which Windows it knows.
add_executable(corvane src/app/main.cpp src/platform/windows/corvane.rc)
target_link_libraries(corvane PRIVATE corvane_app corvane_warnings)

if(CORVANE_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
