quillmar_fuzz(accesslog_lines
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/accesslog_lines.cpp
  DEPS quillmar_accesslog PkgConfig::RE2 fmt::fmt
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/accesslog_lines)
quillmar_fuzz(audit_log
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/audit_log.cpp
  DEPS quillmar_audit
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/audit_log)
