quillmar_bench(accesslog
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/accesslog_bench.cpp
  DEPS quillmar_accesslog fmt::fmt)
