# orvane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL unit|peer|e2e] [TIMEOUT <s>])
# One Qt Test executable per component, registered with CTest under its label.
enable_testing()

function(orvane_add_test name)
    cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE orvane_test_support ${T_LIBS})
    orvane_executable_support(${name})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES
        LABELS ${T_LABEL}
        TIMEOUT ${T_TIMEOUT}
        # The service echoes every log line to Qt's debug output; tests keep it quiet.
        ENVIRONMENT "QT_LOGGING_RULES=default.debug=false;QT_QPA_PLATFORM=offscreen;${ORVANE_SANITIZER_ENV}")
endfunction()
