quillmar_bench(audit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audit_bench.cpp
  DEPS quillmar_audit fmt::fmt)
