quillmar_bench(accounts
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/accounts_bench.cpp
  DEPS quillmar_accounts quillmar_testing)
