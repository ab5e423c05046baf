quillmar_bench(rebuild
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/rebuild_bench.cpp ${CMAKE_CURRENT_LIST_DIR}/nginx_trees.cpp
  DEPS quillmar_accounts quillmar_testing fmt::fmt OpenSSL::Crypto)
if(TARGET bench_rebuild)
  target_compile_definitions(bench_rebuild PRIVATE QUILLMAR_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
