// A small debugger for the end-to-end tests: it runs a program and can hold it
// at one exact call of a Windows function, so that a test acts in that very
// moment (kills the program there, presses Ctrl+C there) instead of hoping for
// the timing.
//
// Usage:
//   call_stopper [--log FILE] [--hold KEY#N [--after]]... [--handshake FOLDER]
//                [--posix-renames offered|without-replacing|without-replacing-denied|denied]
//                [--fail KEY#N ERROR]
//                [--] PROGRAM [ARGUMENT...]
//
// PROGRAM runs with its arguments, this program's current folder and this
// program's standard input, output and error. The calls it makes itself (from
// code of its own image: not those the system makes on its behalf) of
// CreateFileW, SetFileInformationByHandle, FlushFileBuffers, WriteFile,
// ReadFile, GetFileInformationByHandle, GetFileInformationByHandleEx and
// CloseHandle are named by a key, the function's name, and for the two that
// take an information class also the class
// ("SetFileInformationByHandle:FileRenameInfoEx",
// "GetFileInformationByHandleEx:FileStandardInfo"), and counted per key from 1.
//
// --log FILE        appends a line per call, in order: "KEY#N", for
//                   CreateFileW a space and the path it was given, as UTF-8,
//                   and for CloseHandle a space and the CreateFileW call whose
//                   handle it closes ("CloseHandle#3 CreateFileW#5"), where it
//                   is one of those.
// --hold KEY#N      holds the program when it makes that call: at the call,
//                   or with --after once the call has returned. This program
//                   then creates FOLDER/held and waits until FOLDER/go
//                   exists (put it there whole, by renaming it into place),
//                   whose text says what to do:
//                     continue   let the program go on;
//                     terminate  end it right there, as a kill does (exit code 1);
//                     ctrl-c     deliver Ctrl+C there, as Windows does, then let
//                                it go on.
//                   Without FOLDER/go within a minute the program is ended.
//                   A call that never comes lets the program run to its end,
//                   and FOLDER/held never appears.
//                   Given again, the program is held at each call in turn, in
//                   the order given (a call that comes before the earlier one
//                   is passed). On "continue" this program removes
//                   FOLDER/held, then FOLDER/go, and puts FOLDER/held
//                   there anew at the next call given. Its text names the call
//                   where the program is held: "KEY#N", then " after" for
//                   --after.
// --posix-renames   answers the program's renames with POSIX semantics
//                   (FileRenameInfoEx), which Wine does not offer, as Windows
//                   does: "offered" as on NTFS, "without-replacing" as on a
//                   volume that refuses those that would replace a file
//                   (ERROR_NOT_SUPPORTED), "without-replacing-denied" the same
//                   with ERROR_ACCESS_DENIED, "denied" as one that refuses them
//                   all so. See posix_rename_emulation.h. The
//                   call is counted, logged and held at like any other.
//
// --fail KEY#N ERROR  answers that call in the system's place, FALSE with
//                   the Windows error number ERROR, without making it (held
//                   at without --after, it fails as the hold lets it go on).
//
// Exit code: the program's; 2 for bad arguments (nothing is started); 3 when
// the program could not be started or followed, or was held too long.

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "tests/support/handshake_windows.h"
#include "tests/support/posix_rename_emulation.h"
#include "tests/support/process_start_windows.h"

namespace {

using platform::windows::handle;
using platform::windows::utf8_from_wide;
using test_support::posix_renames;

constexpr int exit_code_for_bad_arguments = 2;
constexpr int exit_code_for_a_failure = 3;
// What the system's own task killers leave as the exit code of a program they end.
constexpr UINT exit_code_of_a_kill = 1;
constexpr DWORD longest_hold_milliseconds = 60'000;
constexpr unsigned char breakpoint_instruction = 0xCC;
constexpr DWORD trap_flag = 0x100;

// ---- Text ---------------------------------------------------------------------

std::string lower_case(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "call_stopper: %s (error %lu)\n", what.c_str(), GetLastError());
    std::fflush(stderr);
    // The program ends with this one: a debugged process is killed when its
    // debugger exits.
    ExitProcess(exit_code_for_a_failure);
}

[[noreturn]] void fail_on_arguments(const std::string& what) {
    std::fprintf(
        stderr,
        "call_stopper: %s\n"
        "usage: call_stopper [--log FILE] [--hold KEY#N [--after]]... [--handshake FOLDER] "
        "[--posix-renames offered|without-replacing|without-replacing-denied|denied] [--] "
        "PROGRAM [ARGUMENT...]\n",
        what.c_str());
    ExitProcess(exit_code_for_bad_arguments);
}

// ---- The calls that are watched -------------------------------------------------

// The functions whose entry gets a breakpoint, all resolved through kernel32
// as the program resolves its imports.
constexpr std::array<const char*, 8> watched_functions = {
    "CreateFileW", "SetFileInformationByHandle", "FlushFileBuffers", "WriteFile",
    "ReadFile",    "GetFileInformationByHandle", "CloseHandle",      "GetFileInformationByHandleEx",
};
constexpr std::string_view set_file_information = "SetFileInformationByHandle";
// Whether the function's second argument is an information class, which its
// key names.
bool takes_an_information_class(std::string_view function) {
    return function == set_file_information || function == "GetFileInformationByHandleEx";
}
constexpr std::string_view create_file = "CreateFileW";
constexpr std::string_view close_handle = "CloseHandle";
constexpr std::string_view posix_rename_key = "SetFileInformationByHandle:FileRenameInfoEx";

// FILE_INFO_BY_HANDLE_CLASS by value, as far as Windows 11 defines it (older
// headers leave the later ones out).
constexpr std::array<const char*, 25> information_class_names = {
    "FileBasicInfo",
    "FileStandardInfo",
    "FileNameInfo",
    "FileRenameInfo",
    "FileDispositionInfo",
    "FileAllocationInfo",
    "FileEndOfFileInfo",
    "FileStreamInfo",
    "FileCompressionInfo",
    "FileAttributeTagInfo",
    "FileIdBothDirectoryInfo",
    "FileIdBothDirectoryRestartInfo",
    "FileIoPriorityHintInfo",
    "FileRemoteProtocolInfo",
    "FileFullDirectoryInfo",
    "FileFullDirectoryRestartInfo",
    "FileStorageInfo",
    "FileAlignmentInfo",
    "FileIdInfo",
    "FileIdExtdDirectoryInfo",
    "FileIdExtdDirectoryRestartInfo",
    "FileDispositionInfoEx",
    "FileRenameInfoEx",
    "FileCaseSensitiveInfo",
    "FileNormalizedNameInfo",
};

std::string information_class_name(DWORD value) {
    return value < information_class_names.size() ? information_class_names[value]
                                                  : std::to_string(value);
}

// Whether this program can ever give a call this key, so that a mistyped
// --hold fails at once rather than never holding.
bool is_a_possible_key(std::string_view key) {
    const std::size_t colon = key.find(':');
    const std::string_view function = key.substr(0, colon);
    bool watched = false;
    for (const char* name : watched_functions) {
        watched = watched || function == name;
    }
    if (!watched || takes_an_information_class(function) != (colon != std::string_view::npos)) {
        return false;
    }
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view information_class = key.substr(colon + 1);
    for (std::size_t value = 0; value < information_class_names.size(); ++value) {
        if (information_class == information_class_names[value]) {
            return true;
        }
    }
    return !information_class.empty() &&
           information_class.find_first_not_of("0123456789") == std::string_view::npos &&
           information_class.size() < 10;
}

// ---- The command line -------------------------------------------------------------

struct held_call {
    std::string key;
    unsigned number = 0;
    bool after_the_call = false;
    std::wstring handshake_folder;
};

struct failed_call {
    std::string key;
    unsigned number = 0;
    DWORD error = ERROR_SUCCESS;
};

struct options {
    std::optional<std::wstring> log_file;
    std::vector<held_call> held_calls;
    std::optional<failed_call> failed;
    posix_renames renames = posix_renames::missing;
    std::vector<std::wstring> command;
};

options options_of(int argc, wchar_t** argv) {
    options result;
    std::vector<std::pair<std::string, bool>> hold_texts;  // and whether --after
    std::optional<std::wstring> handshake;
    int index = 1;
    const auto value_of = [&](std::wstring_view option) -> std::wstring {
        if (index + 1 >= argc) {
            fail_on_arguments(utf8_from_wide(option) + " needs a value");
        }
        return argv[++index];
    };
    for (; index < argc; ++index) {
        const std::wstring_view argument = argv[index];
        if (argument == L"--") {
            ++index;
            break;
        }
        if (argument == L"--log") {
            result.log_file = value_of(argument);
        } else if (argument == L"--hold") {
            hold_texts.emplace_back(utf8_from_wide(value_of(argument)), false);
        } else if (argument == L"--after") {
            if (hold_texts.empty()) {
                fail_on_arguments("--after goes with a --hold before it");
            }
            hold_texts.back().second = true;
        } else if (argument == L"--fail") {
            const std::string point = utf8_from_wide(value_of(argument));
            const std::string error = utf8_from_wide(value_of(argument));
            const std::size_t hash = point.rfind('#');
            const std::string number =
                hash == std::string::npos ? std::string() : point.substr(hash + 1);
            if (hash == std::string::npos || number.empty() || number.size() > 9 ||
                number.find_first_not_of("0123456789") != std::string::npos ||
                std::stoul(number) == 0 ||
                !is_a_possible_key(std::string_view(point).substr(0, hash)) || error.empty() ||
                error.size() > 9 || error.find_first_not_of("0123456789") != std::string::npos) {
                fail_on_arguments("--fail takes KEY#N and an error number, not " + point + " " +
                                  error);
            }
            result.failed =
                failed_call{point.substr(0, hash), static_cast<unsigned>(std::stoul(number)),
                            static_cast<DWORD>(std::stoul(error))};
        } else if (argument == L"--handshake") {
            handshake = value_of(argument);
        } else if (argument == L"--posix-renames") {
            const std::wstring offered = value_of(argument);
            const std::map<std::wstring, posix_renames> modes = {
                {L"offered", posix_renames::offered},
                {L"without-replacing", posix_renames::offered_without_replacing},
                {L"without-replacing-denied", posix_renames::offered_without_replacing_denied},
                {L"denied", posix_renames::denied}};
            const auto mode = modes.find(offered);
            if (mode == modes.end()) {
                fail_on_arguments(
                    "--posix-renames takes offered, without-replacing, without-replacing-denied "
                    "or denied");
            }
            result.renames = mode->second;
        } else if (argument.starts_with(L"--")) {
            fail_on_arguments("unknown option " + utf8_from_wide(argument));
        } else {
            break;
        }
    }
    for (; index < argc; ++index) {
        result.command.emplace_back(argv[index]);
    }
    if (result.command.empty()) {
        fail_on_arguments("no program to run");
    }
    if (hold_texts.empty()) {
        if (handshake) {
            fail_on_arguments("--handshake goes with --hold");
        }
        return result;
    }
    if (!handshake) {
        fail_on_arguments("--hold needs --handshake FOLDER");
    }
    const DWORD attributes = GetFileAttributesW(handshake->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        fail_on_arguments("no folder " + utf8_from_wide(*handshake));
    }
    for (const auto& [hold_text, after] : hold_texts) {
        const std::size_t hash = hold_text.rfind('#');
        const std::string number =
            hash == std::string::npos ? std::string() : hold_text.substr(hash + 1);
        if (hash == std::string::npos || number.empty() || number.size() > 9 ||
            number.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(number) == 0 ||
            !is_a_possible_key(std::string_view(hold_text).substr(0, hash))) {
            fail_on_arguments("--hold takes KEY#N, N from 1, KEY one of the watched calls, not " +
                              hold_text);
        }
        result.held_calls.push_back(held_call{hold_text.substr(0, hash),
                                              static_cast<unsigned>(std::stoul(number)), after,
                                              *handshake});
    }
    return result;
}

// One argument as the program's C runtime splits its command line again.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring result = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes double only before a quote.
        result.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        result.push_back(c);
    }
    result.append(backslashes * 2, L'\\');
    result.push_back(L'"');
    return result;
}

// ---- Files of the handshake and the log ------------------------------------------

bool exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::optional<std::string> text_of_file(const std::wstring& path) {
    const handle file(CreateFileW(path.c_str(), GENERIC_READ, platform::windows::share_everything,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return std::nullopt;
    }
    std::string text;
    char buffer[256];
    DWORD got = 0;
    while (text.size() < 4096 && ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr) != 0 &&
           got > 0) {
        text.append(buffer, got);
    }
    return text;
}

void put_file(const std::wstring& path, std::string_view text) {
    if (!test_support::put_whole_file(path, text)) {
        fail("cannot create " + utf8_from_wide(path));
    }
}

class call_log {
  public:
    explicit call_log(const std::optional<std::wstring>& path) {
        if (path) {
            file_ = handle(CreateFileW(path->c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file_.valid()) {
                fail("cannot open the log " + utf8_from_wide(*path));
            }
        }
    }

    // Written at once: the lines so far are there even if a test gives up on
    // this program and kills it.
    void add(const std::string& line) {
        if (file_.valid() && !platform::windows::write_all(file_.get(), line + "\n")) {
            fail("cannot write the log");
        }
    }

  private:
    handle file_;
};

// ---- Memory of a process ---------------------------------------------------------

template <typename value_type>
std::optional<value_type> read_memory(HANDLE process, std::uintptr_t address) {
    value_type value{};
    SIZE_T got = 0;
    if (ReadProcessMemory(process, reinterpret_cast<const void*>(address), &value, sizeof value,
                          &got) == 0 ||
        got != sizeof value) {
        return std::nullopt;
    }
    return value;
}

void write_byte(HANDLE process, std::uintptr_t address, unsigned char byte) {
    SIZE_T written = 0;
    if (WriteProcessMemory(process, reinterpret_cast<void*>(address), &byte, 1, &written) == 0 ||
        written != 1) {
        fail("cannot write the program's code");
    }
    FlushInstructionCache(process, reinterpret_cast<void*>(address), 1);
}

// A NUL-terminated UTF-16 text, read a page at most at a time, so that the
// text may end right before memory that cannot be read.
std::wstring wide_text_at(HANDLE process, std::uintptr_t address) {
    constexpr std::uintptr_t page = 4096;
    std::wstring text;
    while (text.size() < 32768) {
        wchar_t piece[page / sizeof(wchar_t)];
        const std::uintptr_t to_page_end = page - address % page;
        SIZE_T got = 0;
        if (ReadProcessMemory(process, reinterpret_cast<const void*>(address), piece,
                              static_cast<SIZE_T>(to_page_end), &got) == 0 ||
            got < sizeof(wchar_t)) {
            break;
        }
        const std::wstring_view read(piece, got / sizeof(wchar_t));
        const std::size_t end = read.find(L'\0');
        text.append(read.substr(0, end));
        if (end != std::wstring_view::npos) {
            break;
        }
        address += got;
    }
    return text;
}

// A loaded image as its PE headers describe it: the name it exports under
// (which the system's own DLLs always have), and its size.
struct image {
    std::string export_name;  // lower case; empty for a program or a DLL without exports
    std::uintptr_t size = 0;
};

std::optional<image> image_at(HANDLE process, std::uintptr_t base) {
    const auto dos = read_memory<IMAGE_DOS_HEADER>(process, base);
    if (!dos || dos->e_magic != IMAGE_DOS_SIGNATURE) {
        return std::nullopt;
    }
    const auto headers =
        read_memory<IMAGE_NT_HEADERS64>(process, base + static_cast<std::uintptr_t>(dos->e_lfanew));
    if (!headers || headers->Signature != IMAGE_NT_SIGNATURE ||
        headers->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC) {
        return std::nullopt;
    }
    image result;
    result.size = headers->OptionalHeader.SizeOfImage;
    const IMAGE_DATA_DIRECTORY& exports =
        headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (exports.VirtualAddress == 0) {
        return result;
    }
    const auto directory =
        read_memory<IMAGE_EXPORT_DIRECTORY>(process, base + exports.VirtualAddress);
    if (!directory) {
        return std::nullopt;
    }
    for (std::uintptr_t at = base + directory->Name; result.export_name.size() < 256; ++at) {
        const auto c = read_memory<char>(process, at);
        if (!c || *c == '\0') {
            break;
        }
        result.export_name += *c;
    }
    result.export_name = lower_case(result.export_name);
    return result;
}

// ---- Where the functions are -----------------------------------------------------

// A function as found in this process: the DLL that holds its code, and where
// in that DLL. The program finds the same code in the same DLL, wherever the
// DLL is loaded there (and under Wine, kernel32's exports may lead on into
// kernelbase: GetProcAddress follows that as the loader does for the program's
// imports).
struct function_place {
    std::string name;
    std::string module;  // export name, lower case
    std::uintptr_t offset = 0;
};

function_place place_of(const char* name) {
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const FARPROC address = kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, name);
    HMODULE holder = nullptr;
    if (address == nullptr ||
        GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(address), &holder) == 0) {
        fail(std::string("cannot find ") + name);
    }
    const auto base = reinterpret_cast<std::uintptr_t>(holder);
    const std::optional<image> holder_image = image_at(GetCurrentProcess(), base);
    if (!holder_image || holder_image->export_name.empty()) {
        fail(std::string("cannot name the DLL that holds ") + name);
    }
    return {name, holder_image->export_name, reinterpret_cast<std::uintptr_t>(address) - base};
}

// ---- The debugger ------------------------------------------------------------------

class debugger {
  public:
    explicit debugger(const options& given)
        : held_calls_(given.held_calls),
          failed_(given.failed),
          renames_(given.renames),
          log_(given.log_file) {
        for (const char* name : watched_functions) {
            functions_.push_back(place_of(name));
        }
        // What the system runs on a thread of its own in a console program on
        // Ctrl+C: the program's handlers in turn, then the default one.
        ctrl_routine_ = place_of("CtrlRoutine");
    }

    void start(const std::vector<std::wstring>& command) {
        std::wstring command_line;
        for (const std::wstring& argument : command) {
            command_line += (command_line.empty() ? L"" : L" ") + quoted(argument);
        }
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        PROCESS_INFORMATION started{};
        if (!test_support::start_process(command_line.data(), DEBUG_ONLY_THIS_PROCESS, nullptr,
                                         startup, started)) {
            fail("cannot start " + utf8_from_wide(command_line) + ": error " +
                 std::to_string(GetLastError()));
        }
        // The debug events bring handles of their own, which the system
        // closes as the debugging ends; these are closed here.
        const handle thread(started.hThread);
        const handle process(started.hProcess);
    }

    // Follows the program to its end; its exit code.
    DWORD run() {
        while (true) {
            DEBUG_EVENT event{};
            // While a Ctrl+C is delivered, a handler that never returns
            // would hold the program forever.
            if (WaitForDebugEvent(&event, ctrl_c_thread_ == 0 ? INFINITE : 1000) == 0) {
                if (ctrl_c_thread_ == 0) {
                    fail("cannot follow the program");
                }
                if (GetTickCount64() >= ctrl_c_deadline_) {
                    std::fprintf(stderr,
                                 "call_stopper: the program's handling of Ctrl+C did not end "
                                 "within %lu s: the program is ended\n",
                                 longest_hold_milliseconds / 1000);
                    std::fflush(stderr);
                    end_the_program(exit_code_for_a_failure);
                    ctrl_c_thread_ = 0;
                }
                continue;
            }
            DWORD continue_status = DBG_CONTINUE;
            switch (event.dwDebugEventCode) {
                case CREATE_PROCESS_DEBUG_EVENT: {
                    const CREATE_PROCESS_DEBUG_INFO& created = event.u.CreateProcessInfo;
                    const handle image_file(created.hFile);
                    process_ = created.hProcess;
                    threads_[event.dwThreadId] = created.hThread;
                    program_base_ = reinterpret_cast<std::uintptr_t>(created.lpBaseOfImage);
                    const std::optional<image> program = image_at(process_, program_base_);
                    if (!program) {
                        fail("cannot read the program's image (it takes a 64-bit program)");
                    }
                    program_size_ = program->size;
                    break;
                }
                case CREATE_THREAD_DEBUG_EVENT:
                    threads_[event.dwThreadId] = event.u.CreateThread.hThread;
                    break;
                case EXIT_THREAD_DEBUG_EVENT:
                    threads_.erase(event.dwThreadId);
                    if (ctrl_c_thread_ == event.dwThreadId) {
                        end_ctrl_c_delivery();
                    }
                    break;
                case LOAD_DLL_DEBUG_EVENT: {
                    const handle dll_file(event.u.LoadDll.hFile);
                    note_module(reinterpret_cast<std::uintptr_t>(event.u.LoadDll.lpBaseOfDll));
                    break;
                }
                case EXCEPTION_DEBUG_EVENT:
                    continue_status = on_exception(event);
                    break;
                case EXIT_PROCESS_DEBUG_EVENT:
                    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
                    return event.u.ExitProcess.dwExitCode;
                default:
                    break;
            }
            ContinueDebugEvent(event.dwProcessId, event.dwThreadId, continue_status);
        }
    }

  private:
    enum class breakpoint_kind { function_entry, return_of_a_call };
    struct breakpoint {
        breakpoint_kind kind = breakpoint_kind::function_entry;
        std::size_t function = 0;  // in functions_, for an entry
        DWORD thread = 0;          // the one thread a return breakpoint is for
        unsigned char original = 0;
        // For a return: whether the program is held there, and the number of
        // the CreateFileW call whose handle it returns (0 for none).
        bool held = false;
        unsigned create_file_call = 0;
    };

    void note_module(std::uintptr_t base) {
        const std::optional<image> loaded = image_at(process_, base);
        if (loaded && !loaded->export_name.empty()) {
            module_bases_[loaded->export_name] = base;
        }
        if (loader_done_) {
            set_function_breakpoints();
        }
    }

    // Once the loader is done with the program's DLLs, and for DLLs that come
    // later, so that no breakpoint sits in code the loader still works on.
    void set_function_breakpoints() {
        for (std::size_t index = 0; index < functions_.size(); ++index) {
            const function_place& function = functions_[index];
            const auto module = module_bases_.find(function.module);
            if (module == module_bases_.end() || armed_functions_.contains(index)) {
                continue;
            }
            const std::uintptr_t address = module->second + function.offset;
            set_breakpoint(address, {breakpoint_kind::function_entry, index, 0, 0});
            armed_functions_.insert(index);
        }
    }

    void set_breakpoint(std::uintptr_t address, breakpoint wanted) {
        const auto original = read_memory<unsigned char>(process_, address);
        if (!original) {
            fail("cannot read the program's code");
        }
        wanted.original = *original;
        breakpoints_[address] = wanted;
        write_byte(process_, address, breakpoint_instruction);
    }

    CONTEXT registers_of(DWORD thread) {
        CONTEXT registers{};
        registers.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
        if (GetThreadContext(threads_.at(thread), &registers) == 0) {
            fail("cannot read a thread's registers");
        }
        return registers;
    }

    void set_registers(DWORD thread, const CONTEXT& registers) {
        if (SetThreadContext(threads_.at(thread), &registers) == 0) {
            fail("cannot set a thread's registers");
        }
    }

    DWORD on_exception(const DEBUG_EVENT& event) {
        const EXCEPTION_RECORD& record = event.u.Exception.ExceptionRecord;
        const auto address = reinterpret_cast<std::uintptr_t>(record.ExceptionAddress);
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && breakpoints_.contains(address)) {
            on_breakpoint(event.dwThreadId, address);
            return DBG_CONTINUE;
        }
        if (record.ExceptionCode == EXCEPTION_BREAKPOINT && !loader_done_) {
            // The system's own breakpoint once the loader is done.
            loader_done_ = true;
            set_function_breakpoints();
            return DBG_CONTINUE;
        }
        if (record.ExceptionCode == EXCEPTION_SINGLE_STEP && stepping_.contains(event.dwThreadId)) {
            on_step_done(event.dwThreadId);
            return DBG_CONTINUE;
        }
        // Everything else, DBG_CONTROL_C among it, goes to the program as if
        // no debugger were there.
        return DBG_EXCEPTION_NOT_HANDLED;
    }

    void on_breakpoint(DWORD thread, std::uintptr_t address) {
        const breakpoint hit = breakpoints_.at(address);
        CONTEXT registers = registers_of(thread);
        // Back to the breakpoint's own instruction, which runs next.
        registers.Rip = address;
        set_registers(thread, registers);

        if (hit.kind == breakpoint_kind::return_of_a_call) {
            if (hit.thread != thread) {
                step_over(thread, address, registers);
                return;
            }
            // Once only: whatever follows, the program goes on from here
            // with its own instruction.
            write_byte(process_, address, hit.original);
            breakpoints_.erase(address);
            if (hit.create_file_call != 0 && registers.Rax != 0 &&
                registers.Rax != reinterpret_cast<DWORD64>(INVALID_HANDLE_VALUE)) {
                opened_by_create_file_[registers.Rax] = hit.create_file_call;
            }
            if (hit.held) {
                hold();
            }
            return;
        }
        if (const auto passing = passing_.find(thread);
            passing != passing_.end() && passing->second.address == address) {
            // Back at a call that was already counted, after a Ctrl+C that
            // was delivered in front of it.
            const unsigned create_file_call = passing->second.create_file_call;
            passing_.erase(passing);
            make_the_call(thread, address, registers, create_file_call);
            return;
        }
        const std::optional<std::uintptr_t> return_address =
            read_memory<std::uintptr_t>(process_, registers.Rsp);
        const bool from_the_program = return_address && *return_address >= program_base_ &&
                                      *return_address - program_base_ < program_size_;
        if (!from_the_program) {
            step_over(thread, address, registers);
            return;
        }
        const function_place& function = functions_[hit.function];
        std::string key = function.name;
        if (takes_an_information_class(key)) {
            key += ':';
            key += information_class_name(static_cast<DWORD>(registers.Rdx));
        }
        const unsigned number = ++calls_[key];
        std::string line = key + "#" + std::to_string(number);
        if (function.name == create_file) {
            line += ' ';
            line += utf8_from_wide(wide_text_at(process_, registers.Rcx));
        }
        if (function.name == close_handle) {
            if (const auto opened = opened_by_create_file_.find(registers.Rcx);
                opened != opened_by_create_file_.end()) {
                line += " CreateFileW#" + std::to_string(opened->second);
                opened_by_create_file_.erase(opened);
            }
        }
        log_.add(line);
        // The handle that it returns, for the CloseHandle that closes it.
        const unsigned create_file_call = function.name == create_file ? number : 0;
        failing_ = failed_ && key == failed_->key && number == failed_->number;

        const bool held_here = next_held_call_ < held_calls_.size() &&
                               key == held_calls_[next_held_call_].key &&
                               number == held_calls_[next_held_call_].number;
        if (!held_here) {
            make_the_call(thread, address, registers, create_file_call);
            return;
        }
        held_at_ = &held_calls_[next_held_call_++];
        if (held_at_->after_the_call) {
            if (answer_in_the_systems_place(thread, address, registers)) {
                hold();
                return;
            }
            set_breakpoint(*return_address, {breakpoint_kind::return_of_a_call, 0, thread, 0, true,
                                             create_file_call});
            step_over(thread, address, registers);
            return;
        }
        switch (hold()) {
            case what_follows::the_call:
                make_the_call(thread, address, registers, create_file_call);
                break;
            case what_follows::ctrl_c_then_the_call:
                // The call, left as it is, comes once Ctrl+C has been taken.
                passing_[thread] = {address, create_file_call};
                break;
            case what_follows::the_end:
                break;
        }
    }

    // The program's call at a function's entry: the system's own, or the
    // emulation's where it answers the call in the system's place. For the
    // CreateFileW call number `create_file_call` (0 for any other call), the
    // handle it returns is noted.
    void make_the_call(DWORD thread, std::uintptr_t address, const CONTEXT& registers,
                       unsigned create_file_call) {
        if (failing_) {
            failing_ = false;
            return_from_the_call(thread, registers, {false, failed_->error});
            return;
        }
        if (answer_in_the_systems_place(thread, address, registers)) {
            return;
        }
        if (create_file_call != 0) {
            const std::optional<std::uintptr_t> return_address =
                read_memory<std::uintptr_t>(process_, registers.Rsp);
            if (!return_address) {
                fail("cannot read the return address of the program's call");
            }
            set_breakpoint(*return_address, {breakpoint_kind::return_of_a_call, 0, thread, 0, false,
                                             create_file_call});
        }
        step_over(thread, address, registers);
    }

    // A rename with POSIX semantics, where this program offers them: performed
    // here, and the thread put after the call as the function returns, with
    // its return value and last error. Whether it was so answered.
    bool answer_in_the_systems_place(DWORD thread, std::uintptr_t address, CONTEXT registers) {
        const breakpoint& hit = breakpoints_.at(address);
        constexpr DWORD file_rename_info_ex = 22;
        if (renames_ == posix_renames::missing || hit.kind != breakpoint_kind::function_entry ||
            functions_[hit.function].name != set_file_information ||
            static_cast<DWORD>(registers.Rdx) != file_rename_info_ex) {
            return false;
        }
        std::vector<unsigned char> buffer(std::min<DWORD64>(registers.R9, 1u << 20));
        SIZE_T got = 0;
        if (!buffer.empty() &&
            (ReadProcessMemory(process_, reinterpret_cast<const void*>(registers.R8), buffer.data(),
                               buffer.size(), &got) == 0 ||
             got != buffer.size())) {
            fail("cannot read the program's rename");
        }
        std::optional<test_support::emulated_call> answer;
        try {
            answer = test_support::perform_posix_rename(
                process_, reinterpret_cast<HANDLE>(registers.Rcx), buffer, renames_);
        } catch (const std::exception& error) {
            fail(std::string("the emulated rename with POSIX semantics: ") + error.what());
        }
        if (!answer) {
            return false;
        }
        return_from_the_call(thread, registers, *answer);
        return true;
    }

    // The thread put after the call at its function's entry, as the function
    // returns, with the answer's return value and last error.
    void return_from_the_call(DWORD thread, CONTEXT registers,
                              const test_support::emulated_call& answer) {
        const std::optional<std::uintptr_t> return_address =
            read_memory<std::uintptr_t>(process_, registers.Rsp);
        if (!return_address) {
            fail("cannot read the return address of the program's call");
        }
        if (!answer.succeeded) {
            set_last_error(thread, answer.error);
        }
        registers.Rax = answer.succeeded ? TRUE : FALSE;
        registers.Rip = *return_address;
        registers.Rsp += sizeof(std::uintptr_t);
        set_registers(thread, registers);
    }

    // What GetLastError gives the thread: a field of its thread environment
    // block, at 0x68 on 64-bit Windows.
    void set_last_error(DWORD thread, DWORD error) {
        struct thread_basic_information {
            LONG exit_status;
            void* teb_base_address;
            void* client_id[2];
            ULONG_PTR affinity_mask;
            LONG priority;
            LONG base_priority;
        } information{};
        using query_thread = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
        const auto query = reinterpret_cast<query_thread>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
        ULONG length = 0;
        // ThreadBasicInformation is class 0.
        if (query == nullptr ||
            query(threads_.at(thread), 0, &information, sizeof information, &length) != 0) {
            fail("cannot find a thread's environment block");
        }
        constexpr std::uintptr_t last_error_offset = 0x68;
        SIZE_T written = 0;
        if (WriteProcessMemory(process_,
                               reinterpret_cast<void*>(
                                   reinterpret_cast<std::uintptr_t>(information.teb_base_address) +
                                   last_error_offset),
                               &error, sizeof error, &written) == 0 ||
            written != sizeof error) {
            fail("cannot set a thread's last error");
        }
    }

    // Puts the original instruction back and lets the thread run just that
    // one instruction; then the breakpoint is set again.
    void step_over(DWORD thread, std::uintptr_t address, CONTEXT registers) {
        write_byte(process_, address, breakpoints_.at(address).original);
        registers.EFlags |= trap_flag;
        set_registers(thread, registers);
        stepping_[thread] = address;
    }

    void on_step_done(DWORD thread) {
        const std::uintptr_t address = stepping_.at(thread);
        stepping_.erase(thread);
        if (breakpoints_.contains(address)) {
            write_byte(process_, address, breakpoint_instruction);
        }
        CONTEXT registers = registers_of(thread);
        registers.EFlags &= ~trap_flag;
        set_registers(thread, registers);
    }

    enum class what_follows { the_call, ctrl_c_then_the_call, the_end };

    // The program is held at the call (no thread of it runs while this
    // waits) until the test says what follows.
    what_follows hold() {
        const std::wstring held = held_at_->handshake_folder + L"\\held";
        const std::wstring go = held_at_->handshake_folder + L"\\go";
        put_file(held, held_at_->key + "#" + std::to_string(held_at_->number) +
                           (held_at_->after_the_call ? " after" : "") + "\n");
        const ULONGLONG deadline = GetTickCount64() + longest_hold_milliseconds;
        std::string said;
        while (GetTickCount64() < deadline) {
            if (exists(go)) {
                said = text_of_file(go).value_or("");
                while (!said.empty() && std::isspace(static_cast<unsigned char>(said.back()))) {
                    said.pop_back();
                }
                if (said == "continue") {
                    // Taken away, FOLDER/held first, so that a later hold
                    // is told and waits for a word of its own.
                    DeleteFileW(held.c_str());
                    DeleteFileW(go.c_str());
                    return what_follows::the_call;
                }
                if (said == "terminate") {
                    end_the_program(exit_code_of_a_kill);
                    return what_follows::the_end;
                }
                if (said == "ctrl-c") {
                    begin_ctrl_c_delivery();
                    return what_follows::ctrl_c_then_the_call;
                }
            }
            Sleep(2);
        }
        std::fprintf(stderr,
                     "call_stopper: held at %s#%u for %lu s without a word in %s (it says \"%s\"): "
                     "the program is ended\n",
                     held_at_->key.c_str(), held_at_->number, longest_hold_milliseconds / 1000,
                     utf8_from_wide(go).c_str(), said.c_str());
        std::fflush(stderr);
        end_the_program(exit_code_for_a_failure);
        return what_follows::the_end;
    }

    // Ending another process is not immediate (under Wine its threads are
    // told to end by a signal): every thread is suspended first, and the
    // pending debug event is continued only once the process has ended, so
    // that the program cannot take one more step past the point.
    void end_the_program(UINT exit_code) {
        for (const auto& [id, thread] : threads_) {
            SuspendThread(thread);
        }
        if (TerminateProcess(process_, exit_code) == 0) {
            fail("cannot end the program");
        }
        if (WaitForSingleObject(process_, longest_hold_milliseconds) != WAIT_OBJECT_0) {
            fail("the program did not end");
        }
    }

    // Ctrl+C as Windows delivers it to a console program: a new thread of the
    // program runs the system's CtrlRoutine with CTRL_C_EVENT, which tells a
    // debugger first (DBG_CONTROL_C, passed on to the program), then runs the
    // program's handlers, the last registered first, and the default handler
    // (which ends the program) if none of them takes the event. The program's
    // other threads stay suspended until that thread ends, so the program
    // takes the event exactly where it is held.
    void begin_ctrl_c_delivery() {
        for (const auto& [id, thread] : threads_) {
            if (SuspendThread(thread) == static_cast<DWORD>(-1)) {
                fail("cannot suspend the program's threads");
            }
            suspended_.push_back(thread);
        }
        const auto module = module_bases_.find(ctrl_routine_.module);
        if (module == module_bases_.end()) {
            fail("the program has not loaded " + ctrl_routine_.module);
        }
        const std::uintptr_t ctrl_routine = module->second + ctrl_routine_.offset;
        DWORD id = 0;
        const handle thread(CreateRemoteThread(
            process_, nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(ctrl_routine),
            reinterpret_cast<void*>(static_cast<std::uintptr_t>(CTRL_C_EVENT)), 0, &id));
        if (!thread.valid()) {
            fail("cannot start a thread in the program");
        }
        ctrl_c_thread_ = id;
        ctrl_c_deadline_ = GetTickCount64() + longest_hold_milliseconds;
    }

    void end_ctrl_c_delivery() {
        for (const HANDLE thread : suspended_) {
            ResumeThread(thread);
        }
        suspended_.clear();
        ctrl_c_thread_ = 0;
    }

    std::vector<held_call> held_calls_;
    std::optional<failed_call> failed_;
    std::size_t next_held_call_ = 0;      // in held_calls_
    const held_call* held_at_ = nullptr;  // the one held at
    bool failing_ = false;                // the call at hand is the failed one
    posix_renames renames_;
    call_log log_;
    std::vector<function_place> functions_;
    function_place ctrl_routine_;

    // The handles of the program and its threads are the system's, from the
    // debug events: it closes them as the debugging ends.
    HANDLE process_ = nullptr;
    std::uintptr_t program_base_ = 0;
    std::uintptr_t program_size_ = 0;
    std::map<DWORD, HANDLE> threads_;
    std::map<std::string, std::uintptr_t> module_bases_;
    bool loader_done_ = false;
    std::set<std::size_t> armed_functions_;
    std::map<std::uintptr_t, breakpoint> breakpoints_;
    // Threads that run one instruction with the trap flag, and the breakpoint
    // to set again after it.
    std::map<DWORD, std::uintptr_t> stepping_;
    // Threads to let through a breakpoint once, uncounted, and the
    // CreateFileW call that it is, if it is one.
    struct passing_call {
        std::uintptr_t address = 0;
        unsigned create_file_call = 0;
    };
    std::map<DWORD, passing_call> passing_;
    // The handles that the program's CreateFileW calls returned, by the
    // number of the call, until the program closes them.
    std::map<DWORD64, unsigned> opened_by_create_file_;
    std::map<std::string, unsigned> calls_;
    DWORD ctrl_c_thread_ = 0;
    ULONGLONG ctrl_c_deadline_ = 0;
    std::vector<HANDLE> suspended_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const options given = options_of(argc, argv);
    debugger program(given);
    program.start(given.command);
    return static_cast<int>(program.run());
}
