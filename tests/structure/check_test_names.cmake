# Lists the tests of each program in PROGRAMS and fails when a parameterised case's parameter
# prints as raw bytes ("56-byte object <...>"), as GoogleTest prints a type it has no PrintTo
# for, or when a case's line is longer than a reader takes in at a glance.
#
#   cmake -DPROGRAMS=a;b -P check_test_names.cmake

cmake_minimum_required(VERSION 3.25)

set(kLongest 160)
set(problems "")
set(cases 0)
foreach(program IN LISTS PROGRAMS)
    execute_process(COMMAND "${program}" --gtest_list_tests OUTPUT_VARIABLE listing
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        list(APPEND problems "${program} --gtest_list_tests ended with ${status}")
        continue()
    endif()
    string(REPLACE ";" "\\;" listing "${listing}")
    string(REPLACE "\n" ";" lines "${listing}")
    foreach(line IN LISTS lines)
        if(NOT line MATCHES "# (GetParam\\(\\)|TypeParam) = ")
            continue()
        endif()
        math(EXPR cases "${cases} + 1")
        string(STRIP "${line}" line)
        string(LENGTH "${line}" length)
        if(line MATCHES "-byte object <")
            list(APPEND problems "${program}: ${line}")
        elseif(length GREATER kLongest)
            list(APPEND problems "${program}: ${length} characters: ${line}")
        endif()
    endforeach()
endforeach()

if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "Cases whose parameter shows as raw memory or at too great a length:\n  ${text}")
endif()
if(cases EQUAL 0)
    message(FATAL_ERROR "no parameterised case found in ${PROGRAMS}")
endif()
message(STATUS "${cases} parameterised cases, each shown as what it is")
