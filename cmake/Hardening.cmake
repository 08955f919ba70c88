# Hardening of every program we ship. The sanitizer builds are test builds,
# never shipped, and instrument the stack themselves; _FORTIFY_SOURCE needs
# optimisation, so only optimised builds get it.
if(NOT VELMOR_SANITIZE AND NOT VELMOR_TSAN)
  add_compile_options(-fstack-protector-strong)
  add_link_options(LINKER:-z,relro,-z,now)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
