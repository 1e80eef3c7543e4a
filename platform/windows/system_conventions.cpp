// The conventions of Windows that the program follows (see files.h).

#include "platform/files.h"

namespace platform {

const std::string_view native_line_end = "\r\n";
const bool file_names_ignore_letter_case = true;

}  // namespace platform
