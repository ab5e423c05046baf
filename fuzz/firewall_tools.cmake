quillmar_fuzz(firewall_tools
  SOURCE ${CMAKE_CURRENT_LIST_DIR}/firewall_tools.cpp
  DEPS quillmar_firewall
  CORPUS ${CMAKE_CURRENT_LIST_DIR}/corpus/firewall_tools)
