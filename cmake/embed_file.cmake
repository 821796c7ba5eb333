# Turns one binary file into a C++ source that defines a byte array and its size.
# Run as: cmake -DINPUT=... -DOUTPUT=... -DSYMBOL=... -DNAMESPACE=... -P embed_file.cmake
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Break the single huge line into rows so compilers and editors stay happy.
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
"// Generated at build time from ${INPUT}; do not edit.\n"
"#include <cstddef>\n#include <cstdint>\n#include <span>\n"
"namespace ${NAMESPACE} {\n"
"alignas(16) static const std::uint8_t ${SYMBOL}_bytes[] = {\n${bytes}\n};\n"
"extern const std::span<const std::uint8_t> ${SYMBOL}{${SYMBOL}_bytes, ${size}};\n"
"}\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
