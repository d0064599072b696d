# Turns the admin page into a C++ byte array, with the public base domain filled in,
# so the executable serves it from memory and the page and the program share one value.
file(READ "${INPUT}" html)
# The source's first line is a note for its readers, not part of the page.
string(REGEX REPLACE "^<!--[^\n]*-->\n" "" html "${html}")
string(REPLACE "{{PUBLIC_BASE_DOMAIN}}" "${PUBLIC_BASE_DOMAIN}" html "${html}")
file(WRITE "${OUTPUT}.html.tmp" "${html}")
file(READ "${OUTPUT}.html.tmp" hex HEX)
file(REMOVE "${OUTPUT}.html.tmp")
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from src/admin/admin.html; do not edit.\n#include <string_view>\nnamespace vortlin::admin {\nnamespace {\nconst unsigned char kPage[] = {\n${bytes}0};\n}\nextern const std::string_view adminHTML(reinterpret_cast<const char*>(kPage), ${size});\n}\n")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
