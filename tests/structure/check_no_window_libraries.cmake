# The headless program's shared libraries, as the dynamic loader resolves them, hold no window
# library: no Qt Widgets or Qt Gui, and nothing of X11, xcb, EGL or OpenGL.
execute_process(COMMAND ldd "${PROGRAM}" RESULT_VARIABLE status OUTPUT_VARIABLE libraries
    ERROR_VARIABLE error)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "ldd ${PROGRAM} failed: ${status} ${error}")
endif()
string(REGEX MATCHALL "lib(Qt6Widgets|Qt6Gui|X11|xcb|EGL|GL|GLX|OpenGL)[^ \t\n]*" found
    "${libraries}")
if(found)
    message(FATAL_ERROR "${PROGRAM} links window libraries: ${found}")
endif()
string(FIND "${libraries}" "libQt6Core" core)
if(core LESS 0)
    message(FATAL_ERROR "ldd listed no Qt Core for ${PROGRAM}:\n${libraries}")
endif()
