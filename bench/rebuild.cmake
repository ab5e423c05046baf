quillmar_bench(rebuild
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_bench.cpp
  DEPS quillmar_accounts quillmar_testing fmt::fmt)
