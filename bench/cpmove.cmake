quillmar_bench(cpmove SOURCES ${CMAKE_CURRENT_LIST_DIR}/cpmove_bench.cpp DEPS quillmar_cpmove fmt::fmt)
