quillmar_bench(backup
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backup_bench.cpp
  DEPS quillmar_backup quillmar_execx quillmar_sys fmt::fmt)
