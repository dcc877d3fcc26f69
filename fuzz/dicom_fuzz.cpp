// The DICOM file beside a DentWin image, and its element values as texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/utf8.h"
#include "xray/dentwin.h"

using namespace molarix;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    const auto patient = xray::walk_dicom(file);
    for (const auto* name : {&patient.last_name, &patient.first_name, &patient.sex})
        if (!utf8::valid(*name)) std::abort();
    if (!utf8::valid(xray::dicom_text(file))) std::abort();
    return 0;
}
