# PC/SC on Windows: WinSCard's calls, with its values put into the service's
# (src/platform/windows/pcsc_map.h), in the platform library.
target_sources(corvane_platform PRIVATE
  src/platform/windows/pcsc_map.cpp
  src/platform/windows/winscard_calls.cpp)
target_link_libraries(corvane_platform PUBLIC winscard)
