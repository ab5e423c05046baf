quillmar_bench(shield_daemon
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shield_daemon_bench.cpp
  DEPS quillmar_shield_daemon quillmar_execx fmt::fmt)
