# cmake -DINPUT=file -DOUTPUT=file.cpp -DNAMESPACE=ns -DFUNCTION=name -P embed_bytes.cmake
# Writes a C++ source whose function returns the input file's bytes.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n#include <cstddef>\n#include <span>\n\nnamespace ${NAMESPACE} {\nnamespace {\nconstexpr unsigned char kBytes[${size}] = {\n${bytes}};\n}  // namespace\n\nstd::span<const std::byte> ${FUNCTION}() { return std::as_bytes(std::span(kBytes)); }\n\n}  // namespace ${NAMESPACE}\n")
