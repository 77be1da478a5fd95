# orvane_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABEL unit|peer|e2e] [TIMEOUT <s>]
#                 [PRIVATE_NETWORK])
# One Qt Test executable per component, registered with CTest under its label.
# PRIVATE_NETWORK: the test listens on fixed loopback ports (the MQTT ports); it
# runs in a network namespace of its own where the machine allows one, and
# never at the same time as another such test.
enable_testing()

function(orvane_add_test name)
    cmake_parse_arguments(T "PRIVATE_NETWORK" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE orvane_test_support ${T_LIBS})
    orvane_executable_support(${name})
    if(T_PRIVATE_NETWORK)
        add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/netns-run $<TARGET_FILE:${name}>)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK orvane_fixed_loopback_ports)
    else()
        add_test(NAME ${name} COMMAND ${name})
    endif()
    set_tests_properties(${name} PROPERTIES
        LABELS ${T_LABEL}
        TIMEOUT ${T_TIMEOUT}
        # The service echoes every log line to Qt's debug output; tests keep it quiet.
        ENVIRONMENT "QT_LOGGING_RULES=default.debug=false;QT_QPA_PLATFORM=offscreen;${ORVANE_SANITIZER_ENV}")
endfunction()
