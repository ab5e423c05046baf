quillmar_bench(definer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/definer_bench.cpp
  DEPS quillmar_mysql fmt::fmt)
