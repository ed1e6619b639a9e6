#include "app/narrow.h"

#include <wx/strconv.h>

std::string Narrow(const wxString& text)
{
    const wxCharBuffer bytes = wxConvUTF8.cWC2MB(text.wc_str());
    return bytes.data() != nullptr ? std::string(bytes.data()) : std::string();
}
