# Runs the include check over small trees: one-way includes pass, a cycle of three folders fails
# and is named, and a header name held by two folders fails; with layers, an include of a folder
# on the same layer or one above fails, and so does a folder on no layer.

function(write_tree root)
    file(REMOVE_RECURSE "${root}")
    set(files ${ARGN})
    while(files)
        list(POP_FRONT files path text)
        string(REPLACE "|" "\n" text "${text}")
        file(WRITE "${root}/${path}" "${text}\n")
    endwhile()
endfunction()

function(expect root want_ok pattern)
    execute_process(COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${root} "-DLAYERS=${layers}" -P "${CHECK}"
        RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(want_ok AND NOT status EQUAL 0)
        message(FATAL_ERROR "${root}: the check failed on one-way includes:\n${out}${err}")
    endif()
    if(NOT want_ok AND status EQUAL 0)
        message(FATAL_ERROR "${root}: the check passed:\n${out}${err}")
    endif()
    if(NOT "${out}${err}" MATCHES "${pattern}")
        message(FATAL_ERROR "${root}: expected /${pattern}/ in:\n${out}${err}")
    endif()
endfunction()

write_tree("${WORK}/one-way"
    low/low.h "#pragma once"
    mid/mid.h "#include \"low.h\""
    mid/mid.cpp "#include \"mid.h\"|#include \"low.h\""
    top/top.cpp "#include \"mid.h\"|#include <vector>|#include \"moc_top.cpp\"")
expect("${WORK}/one-way" TRUE "low -> \n[^\n]*mid -> low\n[^\n]*top -> mid")

write_tree("${WORK}/cycle"
    a/a.h "#pragma once"
    a/a.cpp "#include \"a.h\"|#include \"b.h\""
    b/b.h "#include \"c.h\""
    c/c.h "#include \"a.h\""
    d/d.cpp "#include \"a.h\"")
expect("${WORK}/cycle" FALSE "a includes b, and both lie on a cycle")

write_tree("${WORK}/twice"
    a/same.h "#pragma once"
    b/same.h "#pragma once"
    c/c.cpp "#include \"same.h\"")
expect("${WORK}/twice" FALSE "c/c.cpp: \"same.h\" is held by a, b")

set(layers "low;mid,side;top")
write_tree("${WORK}/layers"
    low/low.h "#pragma once"
    mid/mid.h "#include \"low.h\""
    side/side.h "#include \"low.h\""
    top/top.cpp "#include \"mid.h\"|#include \"side.h\""
    top/sub/sub.cpp "#include \"top.h\""
    top/top.h "#pragma once")
expect("${WORK}/layers" TRUE "top -> mid side")

write_tree("${WORK}/upward"
    low/low.h "#include \"mid.h\""
    mid/mid.h "#pragma once")
set(layers "low;mid")
expect("${WORK}/upward" FALSE "low includes mid, which is not on a layer below it")

write_tree("${WORK}/sideways"
    mid/mid.h "#include \"side.h\""
    side/side.h "#pragma once")
set(layers "mid,side;top")
expect("${WORK}/sideways" FALSE "mid includes side, which is not on a layer below it")

write_tree("${WORK}/homeless"
    low/low.h "#pragma once"
    stray/stray.h "#include \"low.h\"")
set(layers "low")
expect("${WORK}/homeless" FALSE "stray lies on no layer")
