quillmar_bench(httpserver
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/httpserver_bench.cpp
  DEPS quillmar_httpserver CURL::libcurl)
