quillmar_bench(cpmove_restore SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpmove_restore_bench.cpp
  DEPS quillmar_cpmove quillmar_testing fmt::fmt)
