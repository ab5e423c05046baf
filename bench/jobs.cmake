quillmar_bench(jobs
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/jobs_bench.cpp
  DEPS quillmar_jobs)
