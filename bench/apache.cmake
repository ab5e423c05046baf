quillmar_bench(apache SOURCES ${CMAKE_CURRENT_LIST_DIR}/apache_bench.cpp
  DEPS quillmar_webserver quillmar_php fmt::fmt)
