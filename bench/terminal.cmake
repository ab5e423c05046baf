quillmar_bench(terminal
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/terminal_bench.cpp
  DEPS quillmar_terminal OpenSSL::Crypto)
