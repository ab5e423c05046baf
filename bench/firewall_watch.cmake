quillmar_bench(firewall_watch
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/firewall_watch_bench.cpp
  DEPS quillmar_firewall)
