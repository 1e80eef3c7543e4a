// The conventions of Linux that the program follows (see files.h).

#include "platform/files.h"

namespace platform {

const std::string_view native_line_end = "\n";
const bool file_names_ignore_letter_case = false;

}  // namespace platform
