quillmar_bench(htaccess SOURCES ${CMAKE_CURRENT_LIST_DIR}/htaccess_bench.cpp DEPS quillmar_htaccess fmt::fmt)
