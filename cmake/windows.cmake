# The Windows build, cross-compiled with cmake/toolchains/windows-x86_64.cmake:
# the folders of src/ that build for Windows as they are, and their unit tests
# under Wine (tests/CMakeLists.txt). The others wait for their operating-system
# facilities to move behind a platform folder.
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

# The Linux build's libraries of these folders, each with every source of its
# folder but those that need what the platform folder will give. Left out:
# common/processors.cpp (the processors the process may run on, a thread kept
# on one: sched_getaffinity, pthread_setaffinity_np).
set(CORVANE_WINDOWS_LATER src/common/processors.cpp)
function(corvane_windows_library name)
  file(GLOB sources CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR} src/${name}/*.cpp)
  list(REMOVE_ITEM sources ${CORVANE_WINDOWS_LATER})
  add_library(corvane_${name} STATIC ${sources})
  target_link_libraries(corvane_${name} PUBLIC ${ARGN} PRIVATE corvane_warnings)
endfunction()
corvane_windows_library(common corvane_boost_json corvane_windows_deps)
target_include_directories(corvane_common PUBLIC src)
# log.cpp builds on mingw-w64's POSIX layer: write() on descriptor 2 through
# msvcrt, clock_gettime through winpthread, localtime_r (declared with
# _POSIX_THREAD_SAFE_FUNCTIONS) over localtime_s; enough for the tests'
# captured lines. The log's write on Windows is the platform folder's.
set_source_files_properties(src/common/log.cpp PROPERTIES COMPILE_DEFINITIONS _POSIX_THREAD_SAFE_FUNCTIONS)
corvane_windows_library(rpc corvane_common)

if(CORVANE_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
