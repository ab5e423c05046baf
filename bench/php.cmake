quillmar_bench(php SOURCES ${CMAKE_CURRENT_LIST_DIR}/php_bench.cpp DEPS quillmar_php fmt::fmt)
