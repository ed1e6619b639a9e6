// The process entry: framework settings, then the command line handed over
// decoded as UTF-8.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>
#include <wx/strconv.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "app/wdog.h"

wxIMPLEMENT_APP_NO_MAIN(wdog);

namespace {

// Decodes one word of the command line; false when it is not valid UTF-8.
bool DecodeWord(const char* word, std::wstring& decoded)
{
    const wxWCharBuffer wide = wxConvUTF8.cMB2WC(word);
    if (wide.data() == nullptr) {
        return false;
    }
    decoded = wide.data();
    return true;
}

// The framework would decode the words by the environment's locale: in the C
// locale that loses every non-ASCII byte, and a word it cannot decode is
// dropped, shifting the ones after it. Decoding them here as UTF-8, and
// encoding back the same way, keeps paths and names byte for byte. When any
// word is not valid UTF-8 only the program's name is kept, so that the start
// is refused rather than run with altered or shifted arguments.
std::vector<std::wstring> DecodeCommandLine(int argc, char** argv)
{
    std::vector<std::wstring> words(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) {
        if (!DecodeWord(argv[i], words[static_cast<std::size_t>(i)])) {
            words.resize(1);
            if (i == 0) {
                words[0].clear();
            }
            break;
        }
    }
    return words;
}

}  // namespace

int main(int argc, char** argv)
{
    // The same settings as the framework's console entry in a release build,
    // in every build type: no assertion dialogs or aborts, informative log.
    wxSetAssertHandler(nullptr);
    wxLog::SetLogLevel(wxLOG_Info);
    // File names reach the system as UTF-8 too, not by the C locale, which
    // the framework never sets.
    wxConvFileName = &wxConvUTF8;

    std::vector<std::wstring> words = DecodeCommandLine(argc, argv);
    std::vector<wchar_t*> wideArgv;
    wideArgv.reserve(words.size() + 1);
    std::transform(words.begin(), words.end(), std::back_inserter(wideArgv),
                   [](std::wstring& word) { return word.data(); });
    wideArgv.push_back(nullptr);
    int wideArgc = static_cast<int>(words.size());
    return wxEntry(wideArgc, wideArgv.data());
}
