quillmar_bench(webserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/webserver_bench.cpp
  DEPS quillmar_webserver fmt::fmt)
