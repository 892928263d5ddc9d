# PC/SC on Windows: WinSCard's calls, with its values put into the service's
# (src/platform/windows/pcsc_map.h), in the platform library.
target_sources(corvane_platform PRIVATE
  src/platform/windows/pcsc_map.cpp
  src/platform/windows/winscard_calls.cpp
  src/platform/windows/winscard_system.cpp)
target_link_libraries(corvane_platform PUBLIC winscard)

# The MSI's starter of the service (packaging/windows/start.cpp), a program
# without a window; scripts/msi.sh packs it with corvane.exe.
add_executable(corvane_start WIN32 packaging/windows/start.cpp)
set_target_properties(corvane_start PROPERTIES OUTPUT_NAME corvane-start)
target_compile_definitions(corvane_start PRIVATE NOMINMAX UNICODE _UNICODE)
target_link_options(corvane_start PRIVATE -municode)
target_link_libraries(corvane_start PRIVATE corvane_warnings shell32 ole32)
