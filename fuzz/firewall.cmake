quillmar_fuzz(firewall_lists
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/firewall_lists.cpp
  DEPS quillmar_firewall
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/firewall_lists)
quillmar_fuzz(firewall_settings
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/firewall_settings.cpp
  DEPS quillmar_firewall
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/firewall_settings)
