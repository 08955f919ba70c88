# Hardening of every program we build. _FORTIFY_SOURCE needs optimisation and
# gets in the sanitizers' way, so only optimised builds without them get it.
add_compile_options(-fstack-protector-strong)
add_link_options(LINKER:-z,relro,-z,now)
if(NOT VELMOR_SANITIZE AND NOT VELMOR_TSAN)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
