quillmar_bench(cage
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cage_bench.cpp
  DEPS quillmar_cage)
if(QUILLMAR_BENCH)
  add_dependencies(bench_cage quillmar-cage)
endif()
