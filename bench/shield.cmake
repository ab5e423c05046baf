quillmar_bench(shield
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/shield_bench.cpp
  DEPS quillmar_shield_daemon quillmar_accesslog fmt::fmt)
