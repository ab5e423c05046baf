quillmar_bench(state
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_bench.cpp
  DEPS quillmar_state quillmar_jobs)
