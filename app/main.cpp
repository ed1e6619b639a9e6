// The process entry: framework settings, then the command line handed over
// decoded byte for byte.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app/narrow.h"
#include "app/wdog.h"

wxIMPLEMENT_APP_NO_MAIN(wdog);

namespace {

// The framework would decode the words by the environment's locale: in the C
// locale that loses every non-ASCII byte, and a word it cannot decode is
// dropped, shifting the ones after it. Decoded here with the converter that
// maps every byte that is not UTF-8 to a character of its own and back (see
// narrow.h), paths and names reach the system byte for byte, whatever their
// encoding: a kernel name cut in the middle of a character, a path in a
// legacy 8-bit encoding.
std::vector<std::wstring> DecodeCommandLine(int argc, char** argv, const wxMBConv& bytes)
{
    std::vector<std::wstring> words;
    words.reserve(static_cast<std::size_t>(argc));
    std::transform(argv, argv + argc, std::back_inserter(words), [&bytes](const char* word) {
        const wxWCharBuffer wide = bytes.cMB2WC(word);
        return std::wstring(wide.data() != nullptr ? wide.data() : L"");
    });
    return words;
}

}  // namespace

int main(int argc, char** argv)
{
    // The same settings as the framework's console entry in a release build,
    // in every build type: no assertion dialogs or aborts, informative log.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // File names (the lock's among them) reach the system byte for byte too,
    // not by the C locale, which the framework never sets.
    wxMBConvUTF8 bytes = ByteConverter();
    wxMBConv* const fileNames = wxConvFileName;
    wxConvFileName = &bytes;

    std::vector<std::wstring> words = DecodeCommandLine(argc, argv, bytes);
    std::vector<wchar_t*> wideArgv;
    wideArgv.reserve(words.size() + 1);
    std::transform(words.begin(), words.end(), std::back_inserter(wideArgv),
                   [](std::wstring& word) { return word.data(); });
    wideArgv.push_back(nullptr);
    int wideArgc = static_cast<int>(words.size());
    const int status = wxEntry(wideArgc, wideArgv.data());
    wxConvFileName = fileNames;
    return status;
}
