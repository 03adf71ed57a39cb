file(SIZE ${BIN} size)
if(NOT size EQUAL 20480)
    message(FATAL_ERROR "setup.bin is ${size} bytes, expected 0x5000")
endif()
