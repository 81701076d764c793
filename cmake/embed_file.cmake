# cmake -DINPUT=FILE -DOUTPUT=FILE.cpp -DNAME=SYMBOL -P embed_file.cmake: writes a C++ source
# that holds FILE's bytes as the array SYMBOL and their count as SYMBOL_size, so a program
# carries the file without it being spelled out as a string in the code.
file(READ "${INPUT}" bytes HEX)
string(LENGTH "${bytes}" digits)
math(EXPR size "${digits} / 2")
# Sixteen bytes a line.
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${bytes}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.new"
    "// Made from ${source} at build time by embed_file.cmake.\n"
    "#include <cstddef>\n\n"
    "extern const unsigned char ${NAME}[] = {\n    ${bytes}\n};\n"
    "extern const std::size_t ${NAME}_size = ${size};\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
