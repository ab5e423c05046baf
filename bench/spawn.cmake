quillmar_bench(spawn
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/spawn_bench.cpp
  DEPS quillmar_execx)
