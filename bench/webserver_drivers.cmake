quillmar_bench(webserver_drivers SOURCES ${CMAKE_CURRENT_LIST_DIR}/webserver_drivers_bench.cpp
  DEPS quillmar_webserver fmt::fmt)
