#include "app/process_name.h"

#include <cstdio>
#include <cstring>

namespace {

// What the kernel keeps of a program's name, without its terminating NUL.
constexpr std::size_t kKernelNameBytes = 15;

// The blanks at which the table's "%s" read stops, in the C locale.
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

std::string EscapedByte(unsigned char byte)
{
    switch (byte) {
        case '\t':
            return "\\t";
        case '\n':
            return "\\n";
        case '\v':
            return "\\v";
        case '\f':
            return "\\f";
        case '\r':
            return "\\r";
        default:
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            return hex;
    }
}

}  // namespace

std::string WhyNameCannotMatch(const std::string& name, const std::string& ownName)
{
    if (name.empty()) {
        return "it is empty";
    }
    if (name.size() > kKernelNameBytes) {
        return "the kernel keeps only the first 15 bytes of a name (\"" +
               Printable(name.substr(0, kKernelNameBytes)) + "\")";
    }
    if (name.find_first_of(kWhiteSpace) != std::string::npos) {
        return "a name is matched only up to its first white space";
    }
    if (name.find(')') != std::string::npos) {
        return "a name is matched only up to its first ')'";
    }
    if (name == ownName) {
        return "it is the watchdog's own name";
    }
    return "";
}

std::string Printable(const std::string& name)
{
    std::string shown;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) {
            shown += EscapedByte(byte);
        } else {
            shown += c;
        }
    }
    return shown;
}
