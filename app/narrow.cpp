/*
 * Builds the byte-preserving converter and encodes application strings through it.
 */
#include "app/narrow.h"

wxMBConvUTF8 ByteConverter()
{
    return wxMBConvUTF8{wxMBConvUTF8::MAP_INVALID_UTF8_TO_PUA};
}

std::string Narrow(const wxString& text)
{
    const wxCharBuffer bytes = ByteConverter().cWC2MB(text.wc_str());
    // A failed conversion leaves null data, returned as an empty string.
    return bytes.data() != nullptr ? std::string(bytes.data()) : std::string();
}
