# Compiler flags shared by every target of the project.
add_library(quorlane_flags INTERFACE)
target_compile_options(quorlane_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wformat=2 -Wimplicit-fallthrough)
if(QUORLANE_WERROR)
  target_compile_options(quorlane_flags INTERFACE -Werror)
endif()
if(QUORLANE_SANITIZE)
  target_compile_options(quorlane_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorlane_flags INTERFACE -fsanitize=address,undefined)
endif()
if(QUORLANE_FUZZ)
  target_compile_options(quorlane_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorlane_flags INTERFACE -fsanitize=address,undefined)
endif()
