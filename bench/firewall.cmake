quillmar_bench(firewall SOURCES ${CMAKE_CURRENT_LIST_DIR}/firewall_bench.cpp
  DEPS quillmar_firewall quillmar_execx quillmar_testing fmt::fmt)
