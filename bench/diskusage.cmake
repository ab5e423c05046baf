quillmar_bench(diskusage SOURCES ${CMAKE_CURRENT_LIST_DIR}/diskusage_bench.cpp DEPS quillmar_diskusage fmt::fmt)
