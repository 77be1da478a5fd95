# Compile settings shared by every target, through one INTERFACE target.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_AUTOMOC ON)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)

set(ORVANE_SANITIZER "" CACHE STRING
    "Build with a sanitizer: empty, 'thread' (TSan) or 'address' (ASan with UBSan)")
set_property(CACHE ORVANE_SANITIZER PROPERTY STRINGS "" thread address)

add_library(orvane_flags INTERFACE)
target_compile_options(orvane_flags INTERFACE -Wall -Wextra -Werror=format-security -Werror=format)
target_compile_definitions(orvane_flags INTERFACE QT_DEPRECATED_WARNINGS QT_NO_FOREACH
    QT_NO_NARROWING_CONVERSIONS_IN_CONNECT QT_DISABLE_DEPRECATED_BEFORE=0x050F00)

# The programs' own code (not the tests) says how every narrow text is decoded: each
# library links this PRIVATE.
add_library(orvane_strict_text INTERFACE)
target_compile_definitions(orvane_strict_text INTERFACE QT_NO_CAST_FROM_ASCII)

if(ORVANE_SANITIZER STREQUAL "thread")
    target_compile_options(orvane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
    target_link_options(orvane_flags INTERFACE -fsanitize=thread)
elseif(ORVANE_SANITIZER STREQUAL "address")
    target_compile_options(orvane_flags INTERFACE
        -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
    target_link_options(orvane_flags INTERFACE -fsanitize=address,undefined)
elseif(NOT ORVANE_SANITIZER STREQUAL "")
    message(FATAL_ERROR "ORVANE_SANITIZER must be empty, 'thread' or 'address'")
endif()

# Under ThreadSanitizer, memory and libc calls made inside uninstrumented
# libraries (Qt, glib) are not checked: Qt hands data between its own threads
# (network, D-Bus) under locks the sanitizer cannot see. Our code's own
# accesses still are.
# orvane_executable_support(<target>): what every executable of ours needs in a
# sanitizer build (Qt's locks made visible to ThreadSanitizer).
function(orvane_executable_support target)
    if(ORVANE_SANITIZER STREQUAL "thread")
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/sanitizers/qtsync_tsan.cpp)
        target_link_libraries(${target} PRIVATE ${CMAKE_DL_LIBS})
    endif()
endfunction()

set(ORVANE_SANITIZER_ENV
    "TSAN_OPTIONS=halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 suppressions=${PROJECT_SOURCE_DIR}/cmake/sanitizers/tsan.supp"
    "UBSAN_OPTIONS=print_stacktrace=1 halt_on_error=1"
    "ASAN_OPTIONS=detect_leaks=1")
