quillmar_bench(transfer SOURCES ${CMAKE_CURRENT_LIST_DIR}/transfer_bench.cpp
  DEPS quillmar_cpmove quillmar_pkgacct quillmar_state quillmar_testing fmt::fmt)
