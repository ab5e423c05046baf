quillmar_bench(localapi
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/localapi_bench.cpp
  DEPS quillmar_localapi CURL::libcurl)
