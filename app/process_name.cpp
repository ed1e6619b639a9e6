#include "app/process_name.h"

#include <cstring>

namespace {

// What the kernel keeps of a program's name, without its terminating NUL.
constexpr std::size_t kKernelNameBytes = 15;

// The blanks at which the table's "%s" read stops, in the C locale.
constexpr const char* kWhiteSpace = " \t\n\v\f\r";

}  // namespace

std::string WhyNameCannotMatch(const std::string& name, const std::string& ownName)
{
    if (name.empty()) {
        return "it is empty";
    }
    if (name.size() > kKernelNameBytes) {
        return "the kernel keeps only the first 15 bytes of a name (\"" +
               name.substr(0, kKernelNameBytes) + "\")";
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
