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
if(QUORLANE_TSAN)
  # g++ warns that ThreadSanitizer does not model atomic_thread_fence, which
  # Boost.Asio's handler calls use; the queues that hand those handlers
  # between threads are guarded by mutexes, which it does model. With the
  # instrumentation g++ 12 also loses track of what coroutine frames own and
  # reports frees of objects that are not on the heap, which cannot happen.
  target_compile_options(quorlane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer
    $<$<CXX_COMPILER_ID:GNU>:-Wno-tsan -Wno-free-nonheap-object>)
  # Boost.Asio's reference counts (those of executors held by any_io_executor)
  # drop with a release decrement and an acquire fence; unseen fences make
  # the last holder's delete look like a race with every earlier holder's
  # reads. Without std::atomic it counts with acquire-release operations,
  # which the sanitizer sees.
  target_compile_definitions(quorlane_flags INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
  target_link_options(quorlane_flags INTERFACE -fsanitize=thread)
endif()
if(QUORLANE_FUZZ)
  target_compile_options(quorlane_flags INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(quorlane_flags INTERFACE -fsanitize=address,undefined)
endif()
