quillmar_bench(metrics SOURCES ${CMAKE_CURRENT_LIST_DIR}/metrics_bench.cpp DEPS quillmar_metrics quillmar_execx)
