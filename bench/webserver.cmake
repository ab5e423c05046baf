quillmar_bench(webserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/webserver_bench.cpp
  ${CMAKE_CURRENT_LIST_DIR}/nginx_trees.cpp
  DEPS quillmar_webserver fmt::fmt OpenSSL::Crypto)
