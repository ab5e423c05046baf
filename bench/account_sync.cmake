quillmar_bench(account_sync
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/account_sync_bench.cpp
  DEPS quillmar_accounts quillmar_testing fmt::fmt)
