quillmar_fuzz(modsec_rules
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/modsec_rules.cpp
  DEPS quillmar_modsec PkgConfig::RE2
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/modsec_rules)
